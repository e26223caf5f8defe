/*
 * Checks the altitude lookup against a fake IGN server run by the test. Each test queues a reply,
 * calls ign_altitude through the fixture, then looks at the value or the French error text, and at
 * the request the server received. Replies are queued before the lookup that uses them. The cases
 * follow the path of a lookup: coordinates, request, transport, status, JSON, and rounding to a
 * tenth of a metre.
 */
#include "map/altitude.h"

#include <gtest/gtest.h>

#include <limits>

#include "fakes/fake_ign.h"
#include "map_test_support.h"

namespace {

using namespace std::chrono_literals;
using nvs::fakes::FakeIgn;
using nvs::fakes::FakeReply;
using nvs::maptest::kUserAgent;

FakeReply json_reply(std::string body, int status = 200) {
  return FakeReply{status, std::move(body), "application/json", 0ms};
}

class AltitudeTest : public ::testing::Test {
 protected:
  // The default of 5 s leaves room for the replies sent at once. The transport test passes a
  // shorter time to make the lookup give up.
  nvs::Result<double, nvs::map::AltitudeError> lookup(double lat, double lon,
                                                       std::chrono::milliseconds timeout = 5s) {
    return nvs::map::ign_altitude(lat, lon, fake.base_url(), kUserAgent, timeout);
  }
  FakeIgn fake;
};

TEST_F(AltitudeTest, AsksLongitudeFirstWithSixDecimalsAndTheUserAgent) {
  fake.push_reply(json_reply(R"({"elevations":[1234.56]})"));
  auto r = lookup(45.5, 6.25);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_DOUBLE_EQ(*r, 1234.6);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/altimetrie/1.0/calcul/alti/rest/elevation.json");
  EXPECT_EQ(reqs[0].query, "lon=6.250000&lat=45.500000&resource=ign_rge_alti_wld&zonly=true");
  EXPECT_EQ(reqs[0].user_agent, kUserAgent);
}

TEST_F(AltitudeTest, ReadsAndRoundsTheFirstElevation) {
  struct Case {
    const char* body;
    double metres;
  };
  // Halves are rounded away from zero: 2.25 gives 2.3 and -0.05 gives -0.1. The first element may
  // be a number or an object with "z", and later ones are not looked at. -99997.94 is still an
  // altitude, just above the values that mean no data.
  const Case cases[] = {
      {R"({"elevations":[1234.56]})", 1234.6},
      {R"({"elevations":[812]})", 812.0},
      {R"({"elevations":[{"z":1500.04,"lon":6}]})", 1500.0},
      {R"({"elevations":[-0.05, "ignored"]})", -0.1},
      {R"({"elevations":[-99997.94]})", -99997.9},
      {R"({"other":1,"elevations":[2.25]})", 2.3},
  };
  for (const auto& c : cases) {
    fake.push_reply(json_reply(c.body));
    auto r = lookup(45.0, 5.0);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().text;
    EXPECT_DOUBLE_EQ(*r, c.metres) << c.body;
  }
}

TEST_F(AltitudeTest, RefusesNoDataAndUnreadableAnswers) {
  const std::string no_data = "pas d'altitude IGN à cet endroit : le RGE ALTI ne couvre que la France (hors mer)";
  struct Case {
    FakeReply reply;
    std::string text;  // whole text, or its beginning when `prefix`
    bool prefix = false;
  };
  // -99998 and below mean no data. In the NUL case the JSON object takes bytes 0 to 19, so the
  // error is reported at byte 20, where the NUL stands. The 503 reply carries a valid altitude,
  // which must be ignored because of the status.
  const Case cases[] = {
      {json_reply(R"({"elevations":[-99998]})"), no_data},
      {json_reply(R"({"elevations":[{"z":-99999.5}]})"), no_data},
      {json_reply(R"({"elevations":[]})"), "réponse IGN sans altitude"},
      {json_reply(R"([{"elevations":[1]}])"), "réponse IGN sans altitude"},
      {json_reply(R"({"elevations":{"z":1}})"), "réponse IGN sans altitude"},
      {json_reply(R"({"elevations":["812"]})"), "altitude IGN illisible"},
      {json_reply(R"({"elevations":[{"z":"812"}]})"), "altitude IGN illisible"},
      {json_reply("<html>"), "réponse IGN illisible : ", true},
      // What follows a NUL byte is not cut off: the answer is not JSON.
      {json_reply(std::string(R"({"elevations":[812]})") + '\0' + "[]"),
       "réponse IGN illisible : syntax error at byte 20: unexpected content after the value, near "
       "«<U+0000>[]»"},
      {json_reply(R"({"elevations":[812]})", 503),
       "service IGN indisponible pour l'instant (code 503), réessayez plus tard"},
  };
  for (const auto& c : cases) {
    fake.push_reply(c.reply);
    auto r = lookup(45.0, 5.0);
    ASSERT_FALSE(r.ok()) << c.reply.body;
    if (c.prefix) {
      EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
      // The parser's detail must follow the fixed beginning, but its wording is not checked.
      EXPECT_GT(r.error().text.size(), c.text.size());
    } else {
      EXPECT_EQ(r.error().text, c.text) << c.reply.body;
    }
  }
}

// NaN needs its own row because comparisons with it are false, so a test written as "outside the
// range" would let it through.
TEST_F(AltitudeTest, ChecksCoordinatesBeforeAnyRequest) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double lat, lon;
    const char* text;
  };
  const Case cases[] = {
      {90.0001, 6.0, "coordonnées invalides : 90.0001, 6"},
      {45.0, -180.5, "coordonnées invalides : 45, -180.5"},
      {nan, 5.0, "coordonnées invalides : NaN, 5"},
      {45.0, -inf, "coordonnées invalides : 45, -inf"},
  };
  for (const auto& c : cases) {
    auto r = lookup(c.lat, c.lon);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.text);
  }
  // The refusals must come before the network: the server has seen no request at all.
  EXPECT_EQ(fake.request_count(), 0u);

  fake.push_reply(json_reply(R"({"elevations":[0]})"));
  // The limits themselves are valid. This is the first request to reach the server, hence at(0)
  // below.
  auto edge = lookup(90.0, -180.0);
  ASSERT_TRUE(edge.ok()) << edge.error().text;
  EXPECT_EQ(fake.requests().at(0).query, "lon=-180.000000&lat=90.000000&resource=ign_rge_alti_wld&zonly=true");
}

TEST_F(AltitudeTest, TransportFailuresBeforeAndAfterTheStatus) {
  // The reply is held for 1500 ms, longer than the 300 ms allowed, so no status arrives and the
  // service is reported as unreachable.
  fake.push_reply(FakeReply{200, R"({"elevations":[1]})", "application/json", 1500ms});
  auto slow = lookup(45.0, 5.0, 300ms);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().text, "service IGN injoignable, vérifiez la connexion Internet (délai de réponse dépassé)");

  FakeReply cut = json_reply(R"({"elevations":[1234.56]})");
  // Here the status arrives at once and only the body stalls, which gives a different text: the
  // answer was interrupted.
  cut.body_stall = 1500ms;
  fake.push_reply(cut);
  auto interrupted = lookup(45.0, 5.0, 300ms);
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error().text, "réponse de l'IGN interrompue (délai de réponse dépassé)");

  fake.stop();
  auto down = lookup(45.0, 5.0);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().text, "service IGN injoignable, vérifiez la connexion Internet (connexion refusée)");

  // A line break cannot stand in a header value, so the lookup fails while preparing the request.
  // The server is already stopped, so an attempt to connect would have given the "injoignable"
  // text instead.
  auto bad_agent = nvs::map::ign_altitude(45.0, 5.0, fake.base_url(), "bad\nagent");
  ASSERT_FALSE(bad_agent.ok());
  EXPECT_TRUE(bad_agent.error().text.starts_with("connexion impossible à préparer (")) << bad_agent.error().text;
}

}  // namespace
