/*
 * Checks the text logged for a caught exception. CapturedExceptionText splits a type name into its
 * namespace part and its class, and LogCapturedException writes that text to the log file, built
 * from the exception's real type.
 */
#include "service/exception_hook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "common/config.h"
#include "common/log.h"
#include "support/temp_dir.h"

namespace quarvel {
namespace {

TEST(ExceptionHook, NamesTheDeclaringNamespaceAndTheClass) {
    struct Case {
        const char* type;
        const char* expected;
    } cases[] = {
        {"std::runtime_error", "Exception captured in std [runtime_error]: boom"},
        {"quarvel::TDbError", "Exception captured in quarvel [TDbError]: boom"},
        {"std::filesystem::filesystem_error",
         "Exception captured in std::filesystem [filesystem_error]: boom"},
        {"quarvel::TBox<std::pair<int, int> >",
         "Exception captured in quarvel [TBox<std::pair<int, int> >]: boom"},
        {"LocalError", "Exception captured in quarvelsvc [LocalError]: boom"},
    };
    // The split falls at the last :: outside the template brackets, so std::pair inside TBox's
    // arguments stays with the class, and a name without a namespace is reported under quarvelsvc.
    for (const auto& c : cases) EXPECT_EQ(CapturedExceptionText(c.type, "boom"), c.expected);
}

TEST(ExceptionHook, LogsTheRealTypeOfTheException) {
    testing::TTempDir home;
    // Debug=1 switches on the log file that the test reads afterwards.
    testing::LoadSettingsInto(home.Path(), "[System]\nDebug=1\n");
    try {
        // file_size on a missing path throws std::filesystem::filesystem_error, which is caught
        // only as std::exception, so the logged text must come from the dynamic type.
        auto size = std::filesystem::file_size(home / "missing");
        FAIL() << "no exception, size " << size;
    } catch (const std::exception& e) {
        LogCapturedException(e);
    }
    std::string log = testing::TTempDir::Read(LogFilePath());
    CloseLogFile();
    SetLogEnabled(false);
    EXPECT_NE(log.find("Exception captured in std::filesystem [filesystem_error]: "),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace quarvel
