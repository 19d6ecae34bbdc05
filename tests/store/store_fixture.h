#pragma once
// A settings home in a temporary folder with the database module opened on it, with a local
// time zone that is not UTC so local-time mistakes show.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "store/dm_main.h"
#include "support/temp_dir.h"

namespace quarvel::testing {

class StoreFixture : public ::testing::Test {
protected:
    TTempDir home;
    std::shared_ptr<TManualClock> clock;
    std::unique_ptr<TDM_Main> dm;

    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        clock = std::make_shared<TManualClock>(MakeLocal(2026, 3, 29, 12, 0, 0));
        SetClock(clock);
        LoadSettingsInto(home.Path(), "[System]\nDebug=1\n");
        dm = std::make_unique<TDM_Main>();
        ASSERT_TRUE(dm->Init());
    }
    void TearDown() override {
        dm.reset();
        CloseLogFile();
        SetLogEnabled(false);
        SetClock(nullptr);
    }
    TSqliteConnection& Db() { return dm->Connection(); }
    int64_t Count(const std::string& sql) { return Db().QueryInt(sql).value_or(-1); }
    std::string LogContent() { return TTempDir::Read(LogFilePath()); }
};

}  // namespace quarvel::testing
