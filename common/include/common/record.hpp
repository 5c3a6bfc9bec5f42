#pragma once

// Typed record readers over generic JSON values (common/json.hpp): scalar
// field kinds, records in object and positional form, enumerations, sequences
// and tagged unions, with the reference system's error texts.
#include "common/record/enumeration.hpp"
#include "common/record/errors.hpp"
#include "common/record/options.hpp"
#include "common/record/record.hpp"
#include "common/record/scalars.hpp"
#include "common/record/tagged_union.hpp"
