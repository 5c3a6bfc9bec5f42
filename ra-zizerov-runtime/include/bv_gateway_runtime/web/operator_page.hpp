#pragma once

#include <string_view>

namespace bv_gateway_runtime::web {

// The operator page served at "/": one self-contained HTML document (style
// sheet and script inline), compiled in from src/web/operator_page.html.
extern const std::string_view kOperatorPage;

}  // namespace bv_gateway_runtime::web
