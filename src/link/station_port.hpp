#pragma once

#include <functional>
#include <memory>

#include "records/job_records.hpp"

namespace vemro::profiles {
struct DeviceProfile;
}

namespace vemro::link {

// What the link needs of its machine's station, which lives above the link
// and is held by it under the station mutex: the interrupted-job record
// that the link reads back from the machine's files when it opens, and
// whose file operations it carries out.
class Station {
 public:
  virtual ~Station() = default;
  virtual station::JobRecords& job_records() = 0;
};

// The station a link gets unless told otherwise: the record alone.
class PlainStation final : public Station {
 public:
  station::JobRecords& job_records() override { return records_; }

 private:
  station::JobRecords records_;
};

// Makes the station of a machine when its link is built.
using StationFactory = std::function<std::unique_ptr<Station>(const profiles::DeviceProfile& profile)>;

}  // namespace vemro::link
