// Records the store tests build their stores from.
#pragma once

#include <string>

#include "sessions/records.h"

namespace store_records {

// An idle session of /work/a with fixed times.
inline sorvanti::velka::SessionRecord session(const std::string& id) {
  sorvanti::velka::SessionRecord r;
  r.id = id;
  r.directory = "/work/a";
  r.created_at = 10;
  r.updated_at = 11;
  r.status = "idle";
  return r;
}

}  // namespace store_records
