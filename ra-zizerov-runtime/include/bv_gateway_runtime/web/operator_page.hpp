#pragma once

#include <string_view>

namespace bv_gateway_runtime::web {

// The operator page served at "/": one fixed HTML document.
inline constexpr std::string_view kOperatorPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>ra-zizerov</title></head>"
    "<body><p>ra-zizerov local page</p></body></html>\n";

}  // namespace bv_gateway_runtime::web
