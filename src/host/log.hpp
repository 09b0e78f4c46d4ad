// The host logs through the process log of base; these names keep the host's callers short.
#pragma once

#include "base/fs.hpp"
#include "base/log.hpp"

namespace tellwyn::host {

using base::Log;
using base::LogLine;
using base::WriteAll;

}  // namespace tellwyn::host
