// JSON text to and from `Json` values: the strict reader (`json_reader.h`) and the compact
// writer (`json_writer.h`), for the many callers that do both.
#pragma once

#include "base/json_reader.h"
#include "base/json_writer.h"
