// For the binding files' tests: the warnings a capture holds, checked to be the files' own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace wendrel::test {

// The texts of every event in `capture`, sorted; each event must be a warning of the binding
// files' log target.
inline std::vector<std::string> sorted_file_warnings(const log::Capture& capture) {
  std::vector<std::string> warnings;
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.target, "wendrel_agent::files");
    EXPECT_EQ(event.level, spdlog::level::warn);
    warnings.push_back(event.text);
  }
  std::sort(warnings.begin(), warnings.end());
  return warnings;
}

}  // namespace wendrel::test
