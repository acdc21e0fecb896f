// The job queue's routes: GET and POST jobs, DELETE jobs/{id} and POST
// jobs/{id}/start. A submitted job is read as its start will read it and
// dry-run on the machine, and refused when its start could not read it or
// when it enters a keep-out zone; a start checks who asked for its
// confirmation and who queued it, and leaves the job waiting, with the
// reason as its message, when the machine is busy or refuses it. No
// hub-state part is held while the link works: a start takes its entry
// from the queue first, so that a withdrawal can no longer win once the
// job's check is under way, and gives it back waiting when it is refused.

#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "hub/api_handlers.hpp"
#include "hub/hub_state.hpp"
#include "hub/job_queue.hpp"
#include "hub/request_body.hpp"
#include "i18n/text.hpp"
#include "link/link.hpp"
#include "protocol/command_dispatcher.hpp"
#include "protocol/job_start.hpp"

namespace vemro::service {

namespace {

using http_server::HttpAnswer;

// A start refused while the job keeps waiting: its entry keeps the reason,
// so that every device listing the queue sees why it did not start.
HttpAnswer refused_with_queued(hub::ServicePart& service, std::string_view text, std::uint64_t id) {
  service.queue.set_message(id, std::string(text));
  return json_response(409, nlohmann::json{{"error", text}, {"queued", id}});
}

// The problem that the keep-out check of a dry run found, when its verdict
// is a violation. A dry run that fails lets the job go to the queue all the
// same. The dry run shares the job's G-code: a job of many megabytes is not
// copied for it.
std::optional<std::string> keep_out_violation(link::Link& link, const vue::StartJobRequest& job) {
  const vue::CommandAnswer answer =
      vue::run_command(link, vue::MachineCommand{vue::cmd::Preflight{job.gcode, vue::job_checks(job)}});
  if (!answer || !answer->is_object()) return std::nullopt;
  const auto zones = answer->find("zones");
  if (zones == answer->end() || !zones->is_object()) return std::nullopt;
  const auto verdict = zones->find("verdict");
  if (verdict == zones->end() || *verdict != "violation") return std::nullopt;
  const auto problem = zones->find("problem");
  return problem != zones->end() && problem->is_string() ? problem->get<std::string>() : std::string();
}

// A start that had taken its entry refused: the job waits again.
HttpAnswer start_refused(hub::ServicePart& service, std::string_view text, std::uint64_t id) {
  service.queue.start_refused(id, std::string(text));
  return json_response(409, nlohmann::json{{"error", text}, {"queued", id}});
}

// The start once every check passed and the entry is taken: the start_job
// command runs on the link with the queued job, shared with the queue
// rather than copied (it stays whole in the queue should the start be
// refused), and the hub records its outcome.
HttpAnswer run_start(hub::HubState& state, const hub::ClientIdentity& client, std::uint64_t id,
                     std::uint64_t confirmation, std::shared_ptr<const vue::StartJobRequest> job,
                     std::optional<std::string> queuer) {
  const auto link = state.current_link();
  if (!link) return start_refused(*state.service(), no_machine_text(), id);
  if (state.job_shown()) {
    return start_refused(*state.service(),
                         i18n::text("machine occupée : le job attend dans la file de Vemro Link",
                                    "machine busy: the job waits in Vemro Link's queue"),
                         id);
  }
  vue::StartJobRequest request = *job;
  request.confirmation = confirmation;
  const vue::CommandAnswer answer =
      vue::run_command(*link, vue::MachineCommand{vue::cmd::StartJob{std::move(request)}});

  {
    auto service = state.service();
    service->confirmation_owners.remove(confirmation);
    if (!answer) return start_refused(*service, answer.error(), id);
    const hub::QueuedJob* entry = service->queue.find(id);
    const std::string name = entry ? entry->name : std::string();
    if (queuer) {
      service->queue.reassign(id, client.device_id, client.device_name);
      hub::HubState::log(
          *service, i18n::format("« {} », déposé par {}, pris par {} pour le démarrer près de la machine",
                                 "\u201c{}\u201d, queued by {}, taken by {} to start it at the machine", name, *queuer,
                                 client.device_name));
    }
    service->queue.mark_running(id);
    service->job_owner =
        hub::JobOwner{hub::JobOwner::Origin::Queued, id, client.device_id, client.device_name, hub::unix_time_now()};
    service->job_failure.reset();
    hub::HubState::log(*service, i18n::format("« {} » confirmé sur {} : job démarré",
                                              "\u201c{}\u201d confirmed on {}: job started", name, client.device_name));
  }
  // After the owner is in place: a status read right after the answer
  // shows the job.
  state.freshness().await(*link, link->answered_publication());
  return json_response(200, nlohmann::json{{"id", id}, {"result", *answer}});
}

}  // namespace

std::string no_machine_text() {
  return i18n::text_string("aucune machine connectée à Vemro Link", "no machine connected to Vemro Link");
}

std::optional<HttpAnswer> check_confirmation_device(hub::HubState& state, std::string_view device_id,
                                                    std::uint64_t number) {
  if (state.service()->confirmation_owners.belongs_to(number, device_id)) return std::nullopt;
  return error_response(403, i18n::text("cette confirmation n'a pas été demandée par cet appareil : la question "
                                        "doit être posée ici",
                                        "this confirmation was not requested by this device: the question must be "
                                        "asked here"));
}

nlohmann::json list_jobs(hub::HubState& state, std::string_view device_id) {
  // Written once the service part is let go.
  const std::vector<hub::ListedJob> listing = state.service()->queue.listing(device_id);
  return hub::JobQueue::list_json(listing);
}

HttpAnswer submit_job(hub::HubState& state, const hub::ClientIdentity& client, nlohmann::json job,
                      json::Budget* budget) {
  // The checks that need no lock come first: counting the lines of a large
  // G-code must not hold up the status polls.
  auto entry = [&] {
    const json::Budget::Use in_force(budget);
    return hub::JobQueue::make_entry(client.device_id, client.device_name, std::move(job), hub::unix_time_now());
  }();
  if (!entry) return refused_for_budget(budget).value_or(error_response(400, entry.error()));
  if (const auto link = state.current_link()) {
    if (const auto problem = keep_out_violation(*link, *entry->request)) {
      state.log_locked(i18n::format("job refusé au dépôt ({}) : {}", "job refused on submission ({}): {}",
                                    client.device_name, *problem));
      return error_response(422, *problem);
    }
  }

  // A job the queue refuses is freed here, once the service part is let go.
  auto service = state.service();
  const std::string name = entry->name;
  const auto id = service->queue.add(std::move(*entry));
  if (!id) return error_response(400, id.error());
  const auto position = service->queue.position(*id);
  hub::HubState::log(
      *service, i18n::format("job « {} » déposé par {}", "job \u201c{}\u201d queued by {}", name, client.device_name));
  return json_response(
      202, nlohmann::json{{"id", *id}, {"position", position ? nlohmann::json(*position) : nlohmann::json()}});
}

HttpAnswer start_job(hub::HubState& state, const hub::ClientIdentity& client, std::uint64_t id,
                     std::uint64_t confirmation, bool take) {
  if (auto refused = check_confirmation_device(state, client.device_id, confirmation)) return std::move(*refused);
  std::optional<std::string> queuer;
  std::shared_ptr<const vue::StartJobRequest> job;
  {
    auto service = state.service();
    const hub::QueuedJob* entry = service->queue.find(id);
    if (entry == nullptr) {
      return error_response(404, i18n::text("job introuvable dans la file", "job not found in the queue"));
    }
    if (entry->owner_id != client.device_id) {
      if (!take) {
        return error_response(403, i18n::text("seul l'appareil qui a déposé ce job peut le démarrer",
                                              "only the device that queued this job can start it"));
      }
      queuer = entry->owner_name;
    }
    if (!entry->waiting() || entry->starting) {
      return error_response(
          409, i18n::text("ce job n'attend plus dans la file", "this job is no longer waiting in the queue"));
    }
    if (service->job_owner) {
      return refused_with_queued(*service,
                                 i18n::format("machine occupée par le job de {} : le vôtre attend dans la file de "
                                              "Vemro Link",
                                              "machine busy with {}'s job: yours waits in Vemro Link's queue",
                                              service->job_owner->device_name),
                                 id);
    }
    job = service->queue.take_for_start(id);
  }
  return run_start(state, client, id, confirmation, std::move(job), std::move(queuer));
}

HttpAnswer withdraw_job(hub::HubState& state, const hub::ClientIdentity& client, std::uint64_t id) {
  auto service = state.service();
  const auto withdrawn = service->queue.withdraw(id, client.device_id);
  if (!withdrawn) return error_response(409, withdrawn.error());
  hub::HubState::log(
      *service, i18n::format("job retiré de la file par {}", "job removed from the queue by {}", client.device_name));
  return json_response(200, nlohmann::json{{"withdrawn", id}});
}

}  // namespace vemro::service
