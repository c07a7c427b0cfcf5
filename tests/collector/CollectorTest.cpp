#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <map>
#include <random>
#include <nlohmann/json.hpp>

#include "collector/BatchValidator.h"
#include "collector/CollectorServer.h"
#include "events/EventBatchGenerator.h"
#include "events/EventEncoder.h"
#include "support/TestSupport.h"
#include "upload/Gzip.h"

namespace rovalis::collector {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto generous = 20s;
constexpr const char* token = "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyIjoidGVzdCJ9.c2lnbmF0dXJl";

// The SDK's user-agent text, in the layout it writes.
std::string userAgent(const std::string& deviceId, const std::string& appName = "Demo") {
    return "{\"app_name\":\"" + appName +
           "\", \"operating_system\":\"ios\", \"os_version\":\"iOS 6.1\", \"sdk_version\":\"0.1.0\", "
           "\"handset\":\"x86_64\", \"sdk_build_number\":\"1\", \"device_id\":\"" +
           deviceId +
           "\", \"app_id\":\"org.example.demo\", \"app_version\":\"1.0\", \"app_build_number\":\"7\"}";
}

std::string gzip(const std::string& text) {
    Error error;
    auto compressed = dataByGZipCompressingWithError(text, &error);
    EXPECT_TRUE(compressed) << error.localizedDescription;
    return compressed.value_or("");
}

// A batch document as the SDK builds it: encoder, batch generator.
std::string document(const std::string& id, std::int64_t sequentialId, const std::vector<EventRecord>& records) {
    EventEncoder encoder;
    std::vector<EventPayload> payloads;
    for (const auto& record : records) {
        payloads.push_back(EventPayload{std::string(typeOf(record)), trackedAtOf(record), encoder.encode(record), "x"});
    }
    return EventBatchGenerator().generateEventBatchFrom(payloads, id, sequentialId);
}

std::vector<EventRecord> someEvents() {
    return {Waypoint(Date{1700000000.25}, 52.5, 13.4, -1, -1, 5, 34.5, "regular"),
            Battery(Date{1700000001}, true, 0.5f), Connectivity(Date{1700000002}, Connectivity::Status::wifi)};
}

httplib::Headers uploadHeaders(const std::string& agent) {
    return {{"X-Content-Encoding", "gzip"},       {"Accept", "application/json"},
            {"Accept-Language", "en"},            {"Authorization", std::string("Bearer ") + token},
            {"User-Agent", agent}};
}

struct Answer {
    int status = 0;
    std::string body;
    std::string contentType;
};

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override { startServer(CollectorOptions{}); }

    void startServer(CollectorOptions options) {
        options.port = 0;
        server_.reset();
        server_ = std::make_unique<CollectorServer>(options);
        server_->start();
    }

    Answer post(const std::string& body, const httplib::Headers& headers,
                const std::string& contentType = "application/octet-stream",
                const std::string& path = "/api/event_batches") {
        httplib::Client client("127.0.0.1", server_->port());
        auto result = client.Post(path, headers, body, contentType);
        if (!result) return Answer{-1, httplib::to_string(result.error()), ""};
        return Answer{result->status, result->body, result->get_header_value("Content-Type")};
    }

    Answer upload(const std::string& id, std::int64_t sequentialId, const std::string& device = "device-1",
                  const std::vector<EventRecord>& records = someEvents()) {
        return post(gzip(document(id, sequentialId, records)), uploadHeaders(userAgent(device)));
    }

    std::unique_ptr<CollectorServer> server_;
};

// ---- Accepting ----

TEST_F(CollectorTest, BatchOfEveryEventKindFromTheSdkIsStoredByteForByteAndCounted) {
    const Uuid beaconId = *Uuid::parse("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
    const std::vector<EventRecord> records = {
        Waypoint(Date{1700000000.25}, 90, -180, -1, -1, 0, -12.5, "regular"),
        SignificantLocation(Date{1700000001}, 1.5, 2.5, 100),
        PreSleep(Date{1700000002}, 1, 2, 3, PreSleep::Reason::noMovement),
        PreWakeUp(Date{1700000003}, 1, 2, 3, PreWakeUp::Reason::enteredGeofence),
        GeofenceCreate(Date{1700000004}, RegionReason::exit, -5, 1, 2, "center"),
        GeofenceTrigger(Date{1700000005}, RegionReason::enter, 0, 1, 2, ""),
        Battery(Date{1700000006}, false, 1.0f),
        SDKSettings(Date{1700000007}, true),
        DeviceSettings(Date{1700000008}, false, true),
        Connectivity(Date{1700000009}, Connectivity::Status::disconnected),
        ToggleTracking(Date{1700000010}, false, ToggleTracking::Reason::deniedLocation),
        ToggleStandby(Date{1700000011}, true, "quote \" slash / \xC3\xBC"),
        Debug(Date{1700000012}, Debug::Topic::backgroundTask, "line\nbreak"),
        Acceleration(Date{1700000013}, Decimal{123, 4}),
        IOSActivity(Date{1700000014}, IOSActivity::Confidence::high,
                    {IOSActivity::Activity::stationary, IOSActivity::Activity::walking}),
        BeaconScan(Date{1700000015}, {IBeacon(Date{1700000015}, beaconId, 1, 2, -60),
                                      Eddystone(Date{1700000015}, "eid-1", -70)}),
        IBeacon(Date{1700000016}, beaconId, 65535, 0, -90),
        Eddystone(Date{1700000017}, "eid-2", -50),
    };
    const Answer answer = post(gzip(document("batch-1", 4, records)), uploadHeaders(userAgent("device-1")));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.contentType, "application/json");
    EXPECT_EQ(json::parse(answer.body).at("message"), "stored batch batch-1 with 18 events");

    EventEncoder encoder;
    const auto events = server_->events();
    ASSERT_EQ(events.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(events[i].payload, encoder.encode(records[i])) << i;
        EXPECT_EQ(events[i].type, typeOf(records[i])) << i;
        EXPECT_EQ(events[i].batchId, "batch-1");
    }
    EXPECT_EQ(events[0].trackedAtMs, 1700000000250);

    const auto batches = server_->batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].id, "batch-1");
    EXPECT_EQ(batches[0].sequentialId, 4);
    EXPECT_EQ(batches[0].deviceId, "device-1");
    EXPECT_EQ(batches[0].eventCount, 18);
    EXPECT_EQ(batches[0].userAgent, userAgent("device-1"));

    httplib::Client client("127.0.0.1", server_->port());
    const auto stats = client.Get("/api/stats");
    ASSERT_TRUE(stats);
    const json figures = json::parse(stats->body);
    EXPECT_EQ(figures["batches"], 1);
    EXPECT_EQ(figures["events"], 18);
    EXPECT_EQ(figures["devices"], 1);
    EXPECT_EQ(figures["events_by_type"]["IBeacon"], 1);
    EXPECT_EQ(figures["events_by_type"]["Waypoint"], 1);
    EXPECT_EQ(figures["events_by_type"].size(), 18u);
    EXPECT_EQ(figures["batch_requests"], 1);
    EXPECT_TRUE(figures["requests_rejected"].empty());
    EXPECT_EQ(statsJson(server_->stats()), stats->body);
}

TEST_F(CollectorTest, RepeatedBatchIdIsAnsweredSuccessAndStoredOnce) {
    ASSERT_EQ(upload("same", 1).status, 200);
    const Answer again = upload("same", 2, "device-2");
    EXPECT_EQ(again.status, 200);
    EXPECT_NE(json::parse(again.body).at("message").get<std::string>().find("received before"), std::string::npos);
    EXPECT_EQ(server_->batches().size(), 1u);
    EXPECT_EQ(server_->events().size(), 3u);
    const Stats stats = server_->stats();
    EXPECT_EQ(stats.duplicatesRefused, 1);
    EXPECT_EQ(stats.devices, 1);
    EXPECT_EQ(stats.batchRequests, 2);
}

TEST_F(CollectorTest, SequentialIdGapsAndStepBacksAreCountedPerDeviceNotRefused) {
    EXPECT_EQ(upload("a1", 1, "A").status, 200);
    EXPECT_EQ(upload("b7", 7, "B").status, 200);  // each device starts where it likes
    EXPECT_EQ(upload("a2", 2, "A").status, 200);
    EXPECT_EQ(upload("b8", 8, "B").status, 200);
    EXPECT_EQ(upload("a5", 5, "A").status, 200);  // gap
    EXPECT_EQ(upload("a3", 3, "A").status, 200);  // step back
    EXPECT_EQ(upload("a3b", 3, "A").status, 200); // same number again: a step back too

    std::vector<SequenceStep> steps;
    for (const auto& batch : server_->batches()) steps.push_back(batch.step);
    EXPECT_EQ(steps, (std::vector<SequenceStep>{SequenceStep::first, SequenceStep::first, SequenceStep::next,
                                                SequenceStep::next, SequenceStep::gap, SequenceStep::stepBack,
                                                SequenceStep::stepBack}));
    const Stats stats = server_->stats();
    EXPECT_EQ(stats.batches, 7);
    EXPECT_EQ(stats.devices, 2);
    EXPECT_EQ(stats.sequentialIdGaps, 1);
    EXPECT_EQ(stats.sequentialIdStepBacks, 2);
}

TEST(Collector, RestartOnTheSameFileKeepsBatchesAndStillKnowsTheirIds) {
    test::TempDir dir;
    CollectorOptions options;
    options.port = 0;
    options.databasePath = dir / "collector.sqlite";
    const std::string body = gzip(document("kept", 1, someEvents()));
    const auto send = [&](CollectorServer& server, const std::string& payload) {
        httplib::Client client("127.0.0.1", server.port());
        auto result = client.Post("/api/event_batches", uploadHeaders(userAgent("D")), payload,
                                  "application/octet-stream");
        return result ? result->status : -1;
    };
    {
        CollectorServer first(options);
        first.start();
        ASSERT_EQ(send(first, body), 200);
        first.stop();
    }
    CollectorServer second(options);
    second.start();
    EXPECT_EQ(second.batches().size(), 1u);
    EXPECT_EQ(second.events().size(), 3u);
    EXPECT_EQ(send(second, body), 200);
    EXPECT_EQ(second.stats().duplicatesRefused, 1);
    EXPECT_EQ(send(second, gzip(document("later", 3, someEvents()))), 200);
    const auto batches = second.batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1].step, SequenceStep::gap);  // the device's history survived too
    EXPECT_TRUE(second.waitForBatches(2, 0ms));
}

TEST(Collector, PortInUseIsAClearError) {
    CollectorOptions options;
    options.port = 0;
    CollectorServer first(options);
    first.start();
    options.port = first.port();
    CollectorServer second(options);
    try {
        second.start();
        FAIL() << "bound a port in use";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
                  std::string::npos)
            << error.what();
    }
}

// ---- Refusing the request ----

TEST_F(CollectorTest, EachHeaderFaultIsRefusedWithItsStatusAndReason) {
    const std::string body = gzip(document("h", 1, someEvents()));
    struct Case {
        const char* name;
        std::function<void(httplib::Headers&, std::string& contentType)> change;
        int status;
        const char* reason;
    };
    const auto set = [](httplib::Headers& headers, const std::string& key, const std::string& value) {
        headers.erase(key);
        headers.emplace(key, value);
    };
    const std::vector<Case> cases = {
        {"content type", [](auto&, auto& type) { type = "application/json"; }, 415, "\"Content-Type\" must be"},
        {"no encoding", [](auto& h, auto&) { h.erase("X-Content-Encoding"); }, 415, "missing header \"X-Content-Encoding\""},
        {"deflate", [&](auto& h, auto&) { set(h, "X-Content-Encoding", "deflate"); }, 415, "must be \"gzip\""},
        {"accept", [&](auto& h, auto&) { set(h, "Accept", "*/*"); }, 406, "\"Accept\" must be \"application/json\""},
        {"language", [&](auto& h, auto&) { set(h, "Accept-Language", "de"); }, 400, "\"Accept-Language\" must be \"en\""},
        {"twice", [](auto& h, auto&) { h.emplace("Accept-Language", "en"); }, 400, "given 2 times"},
        {"no token", [](auto& h, auto&) { h.erase("Authorization"); }, 401, "missing header \"Authorization\""},
        {"basic", [&](auto& h, auto&) { set(h, "Authorization", "Basic dXNlcjpwYXNz"); }, 401, "Bearer <token>"},
        {"empty token", [&](auto& h, auto&) { set(h, "Authorization", "Bearer "); }, 401, "empty"},
        {"two parts", [&](auto& h, auto&) { set(h, "Authorization", "Bearer abc.def"); }, 401, "three dot-separated"},
        {"four parts", [&](auto& h, auto&) { set(h, "Authorization", "Bearer a.b.c.d"); }, 401, "three dot-separated"},
        {"empty payload", [&](auto& h, auto&) { set(h, "Authorization", "Bearer a..c"); }, 401, "empty header or payload"},
        {"agent not json", [&](auto& h, auto&) { set(h, "User-Agent", "Demo/1.0"); }, 400, "\"User-Agent\" is not JSON"},
        {"agent list", [&](auto& h, auto&) { set(h, "User-Agent", "[]"); }, 400, "must be a JSON object"},
        {"agent key missing",
         [&](auto& h, auto&) {
             json agent = json::parse(userAgent("d"));
             agent.erase("handset");
             set(h, "User-Agent", agent.dump());
         },
         400, "lacks key \"handset\""},
        {"agent extra key",
         [&](auto& h, auto&) {
             json agent = json::parse(userAgent("d"));
             agent["locale"] = "en";
             set(h, "User-Agent", agent.dump());
         },
         400, "unexpected key \"locale\""},
        {"agent number",
         [&](auto& h, auto&) {
             json agent = json::parse(userAgent("d"));
             agent["app_build_number"] = 7;
             set(h, "User-Agent", agent.dump());
         },
         400, "\"app_build_number\" must be a string"},
        {"agent not ascii", [&](auto& h, auto&) { set(h, "User-Agent", userAgent("d", "Caf\xC3\xA9")); }, 400,
         "outside ASCII"},
        {"agent unescaped quote", [&](auto& h, auto&) { set(h, "User-Agent", userAgent("d", "My \"App\"")); }, 400,
         "is not JSON"},
        {"no device", [&](auto& h, auto&) { set(h, "User-Agent", userAgent("")); }, 400, "empty \"device_id\""},
        {"content encoding", [](auto& h, auto&) { h.emplace("Content-Encoding", "identity"); }, 415,
         "\"Content-Encoding\" must not be set"},
    };
    std::map<int, std::int64_t> expected;
    for (const auto& c : cases) {
        httplib::Headers headers = uploadHeaders(userAgent("device-1"));
        std::string contentType = "application/octet-stream";
        c.change(headers, contentType);
        const Answer answer = post(body, headers, contentType);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        EXPECT_NE(answer.body.find(c.reason), std::string::npos) << c.name << ": " << answer.body;
        EXPECT_EQ(answer.contentType.rfind("text/plain", 0), 0u) << c.name;
        ++expected[c.status];
    }

    // A body without a length (chunked) and the wrong method or path.
    httplib::Client client("127.0.0.1", server_->port());
    auto chunked = client.Post(
        "/api/event_batches", uploadHeaders(userAgent("d")),
        [&body](size_t, httplib::DataSink& sink) {
            sink.write(body.data(), body.size());
            sink.done();
            return true;
        },
        "application/octet-stream");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 411);
    EXPECT_NE(chunked->body.find("missing header \"Content-Length\""), std::string::npos) << chunked->body;
    ++expected[411];
    auto get = client.Get("/api/event_batches");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->get_header_value("Allow"), "POST");
    ++expected[405];
    const Answer elsewhere = post(body, uploadHeaders(userAgent("d")), "application/octet-stream", "/api/events");
    EXPECT_EQ(elsewhere.status, 404);
    EXPECT_NE(elsewhere.body.find("no such endpoint: POST /api/events"), std::string::npos) << elsewhere.body;
    ++expected[404];

    const Stats stats = server_->stats();
    EXPECT_EQ(stats.batches, 0);
    EXPECT_EQ(stats.requestsRejected, expected);
}

// Writes raw bytes to the server and reads the answer until the server closes.
std::string rawExchange(int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "connect failed";
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    pollfd poller{fd, POLLIN, 0};
    while (::poll(&poller, 1, static_cast<int>(std::chrono::milliseconds(generous).count())) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

TEST_F(CollectorTest, BodyCutShortByTheClientIsRefusedAndNotStored) {
    const std::string body = gzip(document("short", 1, someEvents()));
    std::string request = "POST /api/event_batches HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [key, value] : uploadHeaders(userAgent("d"))) request += key + ": " + value + "\r\n";
    request += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size() + 10) +
               "\r\n\r\n" + body;
    // The client stops sending ten bytes early; a client that has gone gets no answer.
    EXPECT_EQ(rawExchange(server_->port(), request), "");
    ASSERT_TRUE(server_->waitForBatchRequests(1, generous));
    EXPECT_EQ(server_->stats().batches, 0);
    EXPECT_EQ(server_->stats().requestsRejected, (std::map<int, std::int64_t>{{400, 1}}));
    EXPECT_EQ(upload("whole", 1).status, 200);
}

// ---- Refusing the body ----

TEST_F(CollectorTest, BodiesThatAreNotAGzippedBatchAreRefusedOverHttp) {
    const std::string good = gzip(document("g", 1, someEvents()));
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"plain text", "{\"id\":\"g\"}", 400, "not a valid gzip stream"},
        {"cut short", good.substr(0, good.size() / 2), 400, "cut short"},
        {"trailing", good + "xyz", 400, "3 bytes follow the end"},
        {"not json", gzip("id=g&events="), 400, "not JSON"},
        {"wrong shape", gzip(R"({"id":"g","sequential_id":"1","events":[]})"), 422, "\"sequential_id\" must be an integer"},
        {"wrong value", gzip(R"({"id":"g","sequential_id":1,"events":[{"accuracy":1,"altitude":2,"bearing":3,)"
                             R"("latitude":4,"longitude":5,"provider":"regular","speed":"fast",)"
                             R"("tracked_at_ms":1,"type":"Waypoint"}]})"),
         422, "event 0 (Waypoint) key \"speed\" must be a number, found string"},
    };
    for (const auto& c : cases) {
        const Answer answer = post(c.body, uploadHeaders(userAgent("d")));
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        EXPECT_NE(answer.body.find(c.reason), std::string::npos) << c.name << ": " << answer.body;
    }
    // The empty body passes the length check and is refused as a body.
    const Answer empty = post("", uploadHeaders(userAgent("d")));
    EXPECT_EQ(empty.status, 400);
    EXPECT_NE(empty.body.find("body is empty"), std::string::npos) << empty.body;
    EXPECT_EQ(server_->stats().batches, 0);
    EXPECT_EQ(server_->stats().requestsRejected, (std::map<int, std::int64_t>{{400, 5}, {422, 2}}));
}

TEST_F(CollectorTest, OversizedBodiesAreRefusedBeforeOrWhileInflating) {
    CollectorOptions options;
    options.maxBodyBytes = 4096;
    options.maxInflatedBytes = 100000;
    startServer(options);
    // A small gzip that inflates past the limit (a bomb in miniature).
    const Answer bomb = post(gzip(std::string(200000, ' ')), uploadHeaders(userAgent("d")));
    EXPECT_EQ(bomb.status, 413);
    EXPECT_NE(bomb.body.find("inflated body exceeds 100000 bytes"), std::string::npos) << bomb.body;
    // A compressed body over the limit.
    std::mt19937 random(7);
    std::string noise(8192, '\0');
    for (auto& byte : noise) byte = static_cast<char>(random());
    const Answer large = post(gzip(noise), uploadHeaders(userAgent("d")));
    EXPECT_EQ(large.status, 413);
    EXPECT_NE(large.body.find("exceeds 4096 bytes"), std::string::npos) << large.body;
}

TEST(CollectorDocument, ShapesAndEventsThatDifferFromTheSdksAreRefused) {
    const std::string waypoint = R"({"accuracy":1,"altitude":2,"bearing":3,"latitude":4,"longitude":5,)"
                                 R"("provider":"regular","speed":6,"tracked_at_ms":7,"type":"Waypoint"})";
    const auto batch = [](const std::string& events) { return R"({"id":"x","sequential_id":1,"events":[)" + events + "]}"; };
    struct Case {
        std::string text;
        int status;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"[]", 422, "must be an object, found array"},
        {R"({"sequential_id":1,"events":[]})", 422, "lacks \"id\""},
        {R"({"id":7,"sequential_id":1,"events":[]})", 422, "\"id\" must be a string"},
        {R"({"id":"","sequential_id":1,"events":[]})", 422, "\"id\" is empty"},
        {R"({"id":"x","sequential_id":1.5,"events":[]})", 422, "\"sequential_id\" must be an integer, found 1.5"},
        {R"({"id":"x","sequential_id":18446744073709551615,"events":[]})", 422, "must be an integer"},
        {R"({"id":"x","sequential_id":1})", 422, "lacks \"events\""},
        {R"({"id":"x","sequential_id":1,"events":{}})", 422, "\"events\" must be a list"},
        {R"({"id":"x","sequential_id":1,"events":[],"device":"d"})", 422, "unexpected key \"device\""},
        {R"({"id":"x","id":"y","sequential_id":1,"events":[]})", 422, "duplicate key \"id\""},
        {batch("[[[[[[[[[[1]]]]]]]]]]"), 422, "nested deeper"},
        {batch("1"), 422, "event 0 must be an object, found number"},
        {batch(waypoint + R"(,{"tracked_at_ms":1,"type":"Teleport"})"), 422, "event 1 unknown type \"Teleport\""},
        {batch(R"({"tracked_at_ms":1})"), 422, "event 0 missing key \"type\""},
        {batch(R"({"tracked_at_ms":1.5,"type":"SDKSettings","wifi_only_data_transfer":true})"), 422,
         "(SDKSettings) key \"tracked_at_ms\" must be an integer, found 1.5"},
        {batch(R"({"type":"SDKSettings","wifi_only_data_transfer":true})"), 422, "missing key \"tracked_at_ms\""},
        {batch(R"({"tracked_at_ms":1,"type":"SDKSettings","wifi_only_data_transfer":1})"), 422,
         "\"wifi_only_data_transfer\" must be true or false, found number"},
        {batch(R"({"tracked_at_ms":1,"type":"SDKSettings"})"), 422, "missing key \"wifi_only_data_transfer\""},
        {batch(R"({"tracked_at_ms":1,"type":"SDKSettings","wifi_only_data_transfer":true,"x":1})"), 422,
         "(SDKSettings) unexpected key \"x\""},
        {batch(R"({"tracked_at_ms":1,"type":"SDKSettings","type":"SDKSettings","wifi_only_data_transfer":true})"),
         422, "duplicate key \"type\""},
        {batch(R"({"status":"WIRED","tracked_at_ms":1,"type":"Connectivity"})"), 422, "\"status\" must be one of"},
        {batch(R"({"beacons":[],"tracked_at_ms":1,"type":"BeaconScan"})"), 422, "\"beacons\" is an empty list"},
        {batch(R"({"beacons":[{"eid":"e","protocol":"Eddystone","rssi":"-5","tracked_at_ms":1}],)"
               R"("tracked_at_ms":1,"type":"BeaconScan"})"),
         422, "beacon 0: (Eddystone) key \"rssi\" must be an integer"},
        {batch(R"({"activities":["flying"],"confidence":2,"tracked_at_ms":1,"type":"IOSActivity"})"), 422,
         "\"activities\" item 0 must be one of"},
        {batch(R"({"activities":[],"confidence":3,"tracked_at_ms":1,"type":"IOSActivity"})"), 422,
         "\"confidence\" must be 0, 1 or 2"},
        {batch(R"({"battery_status":1.01,"is_charging":false,"tracked_at_ms":1,"type":"Battery"})"), 422,
         "\"battery_status\" is outside 0..1"},
        {batch(R"({"major":1,"minor":2,"protocol":"IBeacon","rssi":-5,"tracked_at_ms":1,"uuid":"nope"})"), 422,
         "\"uuid\" is not a 36-character UUID"},
        {batch(R"({"accuracy":-1,"latitude":1,"longitude":2,"tracked_at_ms":1,"type":"SignificantLocation"})"), 422,
         "\"accuracy\" is negative"},
        {R"({"id":"x","sequential_id":1,"events":[{"a":"\u00)", 400, "not JSON"},
        {"{\"id\":\"x\xFF\",\"sequential_id\":1,\"events\":[]}", 400, "not JSON"},
    };
    for (const auto& c : cases) {
        BatchDocument parsed;
        const auto rejection = parseBatchDocument(c.text, parsed);
        ASSERT_TRUE(rejection) << c.text;
        EXPECT_EQ(rejection->status, c.status) << c.text << ": " << rejection->message;
        EXPECT_NE(rejection->message.find(c.reason), std::string::npos) << c.text << ": " << rejection->message;
    }

    // White space and escapes the SDK would not write are still JSON, and events keep their
    // exact bytes.
    BatchDocument parsed;
    const std::string spaced = " {\n \"events\" : [ " + waypoint + " ,\t" + waypoint + " ] , \"sequential_id\" : -3 ,"
                               " \"\\u0069d\" : \"x\" } ";
    ASSERT_FALSE(parseBatchDocument(spaced, parsed));
    EXPECT_EQ(parsed.id, "x");
    EXPECT_EQ(parsed.sequentialId, -3);
    ASSERT_EQ(parsed.events.size(), 2u);
    EXPECT_EQ(parsed.events[1].payload, waypoint);
    EXPECT_EQ(parsed.events[1].trackedAtMs, 7);
}

// ---- Fault injection ----

TEST_F(CollectorTest, FailEveryNthAndGarbageAnswersFollowTheSettings) {
    FaultOptions faults;
    faults.failEvery = 2;
    faults.failStatus = 503;
    faults.failBody = "maintenance";
    faults.garbageEvery = 3;
    server_->setFaults(faults);

    std::vector<int> statuses;
    for (int i = 1; i <= 6; ++i) {
        const Answer answer = upload("f" + std::to_string(i), i);
        statuses.push_back(answer.status);
        if (i % 2 == 0) {
            EXPECT_EQ(answer.body, "maintenance") << i;
        } else if (i == 3) {
            EXPECT_FALSE(json::accept(answer.body)) << answer.body;
        } else {
            EXPECT_TRUE(json::accept(answer.body) && json::parse(answer.body).contains("message")) << answer.body;
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 503, 200, 503, 200, 503}));
    // Failed requests store nothing; the garbage answer is still a success and stores.
    std::vector<std::string> ids;
    for (const auto& batch : server_->batches()) ids.push_back(batch.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"f1", "f3", "f5"}));
    const Stats stats = server_->stats();
    EXPECT_EQ(stats.faultsInjected, (std::map<std::string, std::int64_t>{{"fail", 3}, {"garbage", 1}}));
    EXPECT_TRUE(stats.requestsRejected.empty());
    EXPECT_EQ(stats.batchRequests, 6);
}

TEST_F(CollectorTest, ControlEndpointReplacesTheFaultsAndRefusesBadSettings) {
    httplib::Client client("127.0.0.1", server_->port());
    auto changed = client.Post("/control/faults", R"({"fail_every":1,"fail_status":500,"fail_body":"down"})",
                               "application/json");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_EQ(json::parse(changed->body)["fail_every"], 1);
    EXPECT_EQ(server_->faults().failStatus, 500);
    const Answer failed = upload("c1", 1);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "down");

    for (const char* bad : {"not json", "[]", R"({"fail_every":-1})", R"({"fail_every":"2"})", R"({"fail_status":99})",
                            R"({"explode":true})"}) {
        auto refused = client.Post("/control/faults", bad, "application/json");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << bad;
        EXPECT_FALSE(refused->body.empty()) << bad;
    }
    EXPECT_EQ(server_->faults().failEvery, 1);  // unchanged by the refused settings

    auto cleared = client.Post("/control/faults", "{}", "application/json");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(server_->faults(), FaultOptions{});
    EXPECT_EQ(upload("c2", 2).status, 200);
    auto current = client.Get("/control/faults");
    ASSERT_TRUE(current);
    EXPECT_EQ(json::parse(current->body)["drop_every"], 0);
}

// libcurl, as the SDK uses it: one handle, reused connections.
struct CurlAnswer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

CurlAnswer curlUpload(CURL* curl, const std::string& url, const std::string& body) {
    CurlAnswer answer;
    curl_slist* headers = nullptr;
    for (const auto& [key, value] : uploadHeaders(userAgent("curl-device"))) {
        headers = curl_slist_append(headers, (key + ": " + value).c_str());
    }
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    curl_easy_setopt(curl, CURLOPT_URL, (url + "api/event_batches").c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    answer.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return answer;
}

TEST_F(CollectorTest, DroppedUploadIsATransportErrorForLibcurlAndStoresNothing) {
    FaultOptions faults;
    faults.dropEvery = 2;
    server_->setFaults(faults);

    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    ASSERT_TRUE(curl);
    std::vector<CURLcode> codes;
    for (int i = 1; i <= 4; ++i) {
        const CurlAnswer answer = curlUpload(curl.get(), server_->baseURL(), gzip(document("d" + std::to_string(i), i, someEvents())));
        codes.push_back(answer.code);
        if (i % 2 == 1) {
            EXPECT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
            EXPECT_EQ(answer.status, 200) << answer.body;
        } else {
            EXPECT_TRUE(answer.code == CURLE_GOT_NOTHING || answer.code == CURLE_RECV_ERROR ||
                        answer.code == CURLE_SEND_ERROR)
                << i << ": " << curl_easy_strerror(answer.code);
            EXPECT_EQ(answer.status, 0);
        }
    }
    ASSERT_TRUE(server_->waitForBatchRequests(4, generous));
    std::vector<std::string> ids;
    for (const auto& batch : server_->batches()) ids.push_back(batch.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"d1", "d3"}));
    const Stats stats = server_->stats();
    EXPECT_EQ(stats.faultsInjected.at("drop"), 2);
    EXPECT_EQ(stats.batchRequests, 4);  // no hidden retry reached the service
    EXPECT_TRUE(stats.requestsRejected.empty());

    // Without drops, the same handle keeps its connection and everything arrives.
    server_->setFaults(FaultOptions{});
    for (int i = 5; i <= 7; ++i) {
        EXPECT_EQ(curlUpload(curl.get(), server_->baseURL(), gzip(document("d" + std::to_string(i), i, someEvents()))).status, 200);
    }
    EXPECT_EQ(server_->batches().size(), 5u);
}

TEST_F(CollectorTest, DelayedAnswerStillStoresAndStopWakesTheWait) {
    FaultOptions faults;
    faults.delayMs = 50;
    server_->setFaults(faults);
    EXPECT_EQ(upload("slow", 1).status, 200);
    EXPECT_EQ(server_->stats().faultsInjected.at("delay"), 1);

    // A long delay is cut short by stop; the request in progress still completes.
    faults.delayMs = 60 * 60 * 1000;
    server_->setFaults(faults);
    auto pending = std::async(std::launch::async, [this] { return upload("slower", 2); });
    ASSERT_TRUE(server_->waitForBatches(1, generous));
    ASSERT_TRUE(server_->waitForStats([](const Stats& stats) { return stats.faultsInjected.at("delay") == 2; },
                                      generous));
    server_->stop();
    ASSERT_EQ(pending.wait_for(generous), std::future_status::ready);
    const Answer answer = pending.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(server_->batches().size(), 2u);
}

}  // namespace
}  // namespace rovalis::collector
