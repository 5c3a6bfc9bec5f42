#include "bv_gateway_runtime/web/operator_page.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

// The page the program serves is the HTML file byte for byte: nothing lost to
// the embedding (quotes, backslashes, non-ASCII text, the trailing newline).
TEST(OperatorPage, EmbeddedTextIsTheSourceFile) {
    std::ifstream file(std::string(RZ_TEST_DIR) + "/../src/web/operator_page.html", std::ios::binary);
    ASSERT_TRUE(file) << "operator_page.html not found";
    const std::string source{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(bv_gateway_runtime::web::kOperatorPage.size(), source.size());
    EXPECT_TRUE(bv_gateway_runtime::web::kOperatorPage == source);
}

}  // namespace
