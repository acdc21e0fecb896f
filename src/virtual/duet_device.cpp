/*
 * Carries the translator's requests to the simulated board and hands each answer straight back
 * under the request's id. Reads and writes both set the board's client clock, let the translator
 * act, then run the same exchange, so replies are handled before the call returns. The device
 * keeps no reference to the core: the caller passes it in each time.
 */
#include "virtual/duet_device.hpp"

#include "base/utf8.hpp"
#include "i18n/text.hpp"

namespace vemro::virt {

std::unique_ptr<DuetDevice> DuetDevice::build(CncSim& core) {
  core.input("$X\n");
  // input() only queues the unlock; it must run here so that take_output() drops its answer along
  // with the greeting.
  core.execute_lines();
  core.take_output();
  std::unique_ptr<DuetDevice> device(new DuetDevice());
  const duet::DuetRequest login = device->bridge_.connect_request("2026-01-01T00:00:00");
  if (auto answer = device->board_.handle_http(core, login.method, login.path, std::nullopt, login.body)) {
    (void)device->bridge_.accept_connect_reply(base::utf8_lossy(answer->body));
  }
  return device;
}

std::string DuetDevice::advance(CncSim& core, double simulated_ms, std::uint64_t now_ms) {
  // The translator's clock is real time, which the board's motion outruns.
  board_.client_clock_ms = static_cast<double>(now_ms);
  board_.run_for(core, simulated_ms);
  bridge_.tick(now_ms);
  exchange(core, now_ms);
  return bridge_.take_output();
}

void DuetDevice::input(CncSim& core, std::string_view bytes, std::uint64_t now_ms) {
  board_.client_clock_ms = static_cast<double>(now_ms);
  bridge_.write(bytes, now_ms);
  exchange(core, now_ms);
}

void DuetDevice::exchange(CncSim& core, std::uint64_t now_ms) {
  // A reply may make the translator ask again, hence the rounds.
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    std::vector<duet::DuetRequest> requests = bridge_.take_requests();
    if (requests.empty()) return;
    for (const duet::DuetRequest& request : requests) {
      auto answer = board_.handle_http(core, request.method, request.path, request.session_key, request.body);
      // Without an answer the translator still gets a reply, a failed one, so no request stays
      // open.
      duet::DuetResult result =
          answer ? duet::DuetResult(duet::DuetAnswered{answer->status, base::utf8_lossy(answer->body)})
                 : duet::DuetResult(duet::DuetFailed{
                       i18n::text_string("carte Duet virtuelle en redémarrage", "virtual Duet board restarting")});
      bridge_.handle_reply(request.id, result, now_ms);
    }
  }
}

}  // namespace vemro::virt
