// The message shown when the WebView2 Runtime cannot be started (the box itself is not shown in
// the tests: it would wait for a person).
#include <gtest/gtest.h>

#include "tray/page/boot.hpp"

namespace wendrel::page {
namespace {

TEST(MissingRuntime, SaysWhatIsMissingWhyAndWhereToGetIt) {
  EXPECT_EQ(missing_runtime_text("The system cannot find the file specified."),
            "The Wendrel window needs the Microsoft Edge WebView2 Runtime, which could not be "
            "started:\nThe system cannot find the file specified.\n\nInstall it from "
            "https://go.microsoft.com/fwlink/p/?LinkId=2124703 and open Wendrel again. The "
            "service keeps running either way.");
}

}  // namespace
}  // namespace wendrel::page
