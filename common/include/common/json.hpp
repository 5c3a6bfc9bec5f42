#pragma once

// The project's strict JSON reader: generic values, the whole-text parser and
// the pull reader.
#include "common/json/error.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
