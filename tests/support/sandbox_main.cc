// GoogleTest main that enters the sandbox before any test (and any thread) runs.
#include "sandbox.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    std::string why;
    // The result is remembered; tests ask again through OTA_REQUIRE_SANDBOX().
    ota_test::EnterSandbox(&why);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
