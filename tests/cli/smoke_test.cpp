/*
 * Runs the program with an unknown command letter and expects it refused.
 */
#include "cli/harness.h"

namespace zorv_test {
namespace {

class smoke : public cli_test {};

TEST_F(smoke, unknown_command_is_a_usage_error) {
    run_result r = zorv({"k", "arc.lzh"});
    EXPECT_EQ(r.status, 2);
    // Other text may surround this message.
    EXPECT_NE(r.err.find("Zorv: Error: unknown command `-k'"), std::string::npos);
}

}  // namespace
}  // namespace zorv_test
