// Whole-file helpers for tests.
#pragma once

#include <string>

namespace ota_test {

// The whole file as bytes; "" when it cannot be opened.
std::string Slurp(const std::string& path);

// Writes bytes to path, creating or truncating it.
void Spit(const std::string& path, const std::string& bytes);

}  // namespace ota_test
