// Random identifiers of records (tasks, runs, temporary sessions).
#pragma once

#include <string>

namespace sv {

// A new random version-4 UUID, lower-case and hyphenated (36 characters).
std::string uuid_v4();

}  // namespace sv
