#pragma once

// The configuration: model, its TOML and JSON forms, the file and its check.
#include "bv_gateway_runtime/config/file.hpp"
#include "bv_gateway_runtime/config/generation.hpp"
#include "bv_gateway_runtime/config/json_form.hpp"
#include "bv_gateway_runtime/config/model.hpp"
#include "bv_gateway_runtime/config/paths.hpp"
#include "bv_gateway_runtime/config/sections.hpp"
#include "bv_gateway_runtime/config/toml_form.hpp"
