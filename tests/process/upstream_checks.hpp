// What the process-level upstream tests expect of the service after each fault.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/raw_http.hpp"
#include "support/stats_service.hpp"
#include "support/test_upstream.hpp"

namespace qstats::testing {

inline const std::string kGetStats = "GET /api/stats HTTP/1.1\r\nHost: a\r\n\r\n";
inline const std::string kGetHealth = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";

// The service's reply body for a snapshot.
inline std::string servedBody(const stats::PunishmentStats& stats) {
    return statsBody(stats) + "\n";
}

// The service is alive, answers /health, and has never logged its key.
inline void expectStillServing(statsService& service) {
    EXPECT_TRUE(service.running()) << "the service died: " << service.log();
    auto health = exchange(service.port(), kGetHealth);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_THAT(service.log(), ::testing::Not(::testing::HasSubstr(kServiceKey)));
}

}  // namespace qstats::testing
