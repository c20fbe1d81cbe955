// A report's thumbnails as the scheduler's consumers: each picture's thumbnail made from the
// rows it is measured from, and kept by the report as its picture at its position.
#pragma once

#include <memory>

#include "engine/consumer.h"
#include "report/report.h"

namespace balancetool {

// The consumers that make the thumbnails of `report`, which must outlive them.
std::unique_ptr<consumers_t> thumbnailsFor(reportWriter_t& report);

}  // namespace balancetool
