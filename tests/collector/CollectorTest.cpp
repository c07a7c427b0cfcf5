#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "collector/BatchValidator.h"
#include "collector/CollectorServer.h"
#include "events/EventBatchGenerator.h"
#include "events/EventEncoder.h"
#include "events/SqliteDatabase.h"
#include "support/TestSupport.h"
#include "upload/CurlTransfer.h"
#include "upload/Gzip.h"

namespace rovalis::collector {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto generous = 20s;

// The SDK's user-agent text, in the layout it writes.
std::string userAgent(const std::string& deviceId, const std::string& appName = "Demo") {
    return "{\"app_name\":\"" + appName +
           "\", \"operating_system\":\"ios\", \"os_version\":\"iOS 6.1\", \"sdk_version\":\"0.1.0\", "
           "\"handset\":\"x86_64\", \"sdk_build_number\":\"1\", \"device_id\":\"" +
           deviceId + "\", \"app_id\":\"org.example.demo\", \"app_version\":\"1.0\", \"app_build_number\":\"7\"}";
}

std::string gzip(const std::string& text) {
    Error error;
    return dataByGZipCompressingWithError(text, &error).value_or("");
}

// A gzipped batch as the SDK builds it: encoder, batch generator.
std::string batchBody(const std::string& id, std::int64_t sequentialId, const std::vector<EventRecord>& records) {
    EventEncoder encoder;
    std::vector<EventPayload> payloads;
    for (const auto& record : records) {
        payloads.push_back(EventPayload{std::string(typeOf(record)), trackedAtOf(record), encoder.encode(record), "x"});
    }
    return gzip(EventBatchGenerator().generateEventBatchFrom(payloads, id, sequentialId));
}

const std::vector<EventRecord> someEvents = {Waypoint(Date{1700000000.25}, 52.5, 13.4, -1, -1, 5, 34.5, "regular"),
                                             Battery(Date{1700000001}, true, 0.5f)};

httplib::Headers uploadHeaders(const std::string& agent = userAgent("d")) {
    return {{"X-Content-Encoding", "gzip"}, {"Accept", "application/json"}, {"Accept-Language", "en"},
            {"Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyIjoidGVzdCJ9.c2lnbmF0dXJl"}, {"User-Agent", agent}};
}

struct Answer {
    int status = 0;
    std::string body;
    std::string contentType;
};

FaultOptions faultsWith(const std::function<void(FaultOptions&)>& set) {
    FaultOptions faults;
    set(faults);
    return faults;
}

std::vector<std::string> batchIds(const CollectorServer& server) {
    std::vector<std::string> ids;
    for (const auto& batch : server.batches()) ids.push_back(batch.id);
    return ids;
}

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override { startServer(CollectorOptions{}); }

    void startServer(CollectorOptions options) {
        options.port = 0;
        server_.reset();
        server_ = std::make_unique<CollectorServer>(options);
        server_->start();
    }

    Answer post(const std::string& body, const httplib::Headers& headers = uploadHeaders(),
                const std::string& contentType = "application/octet-stream", const char* path = "/api/event_batches") {
        httplib::Client client("127.0.0.1", server_->port());
        auto result = client.Post(path, headers, body, contentType);
        if (!result) return Answer{-1, httplib::to_string(result.error()), ""};
        return Answer{result->status, result->body, result->get_header_value("Content-Type")};
    }

    Answer upload(const std::string& id, std::int64_t sequentialId, const std::string& device = "d") {
        return post(batchBody(id, sequentialId, someEvents), uploadHeaders(userAgent(device)));
    }

    // An upload through the SDK's own transfer, which keeps its connections between requests.
    CurlTransferResult send(CurlTransfer& transfer, const std::string& id, std::int64_t sequentialId,
                            double idleTimeoutSeconds = 20, std::string* answer = nullptr) {
        UrlRequest request;
        request.url = server_->baseURL() + "api/event_batches";
        request.httpMethod = "POST";
        request.headers = {{"Content-Type", "application/octet-stream"}};
        for (const auto& header : uploadHeaders()) request.headers.push_back(header);
        const std::string body = batchBody(id, sequentialId, someEvents);
        return transfer.perform(
            request, {body, std::nullopt}, idleTimeoutSeconds,
            [answer](std::string_view data) {
                if (answer != nullptr) answer->append(data);
            },
            [] { return false; });
    }

    test::TempDir dir_;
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
        Battery(Date{1700000006}, false, 1.0f), SDKSettings(Date{1700000007}, true),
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
    const Answer answer = post(batchBody("batch-1", 4, records), uploadHeaders(userAgent("device-1")));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.contentType, "application/json");
    EXPECT_EQ(json::parse(answer.body).at("message"), "stored batch batch-1 with 18 events");

    EventEncoder encoder;
    const auto events = server_->events();
    ASSERT_EQ(events.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(events[i].payload, encoder.encode(records[i])) << i;
        EXPECT_EQ(events[i].type, typeOf(records[i])) << i;
    }
    EXPECT_EQ(events[0].trackedAtMs, 1700000000250);
    const auto batches = server_->batches();
    ASSERT_EQ(batches.size(), 1u);
    const StoredBatch& batch = batches[0];
    EXPECT_EQ(std::tie(batch.id, batch.sequentialId, batch.deviceId, batch.eventCount, batch.userAgent),
              std::make_tuple("batch-1", 4, "device-1", 18, userAgent("device-1")));

    httplib::Client client("127.0.0.1", server_->port());
    const auto stats = client.Get("/api/stats");
    const auto exported = client.Get("/api/events?device_id=device-1");
    ASSERT_TRUE(stats && exported);
    EXPECT_EQ(stats->body, statsJson(server_->stats()));
    const json list = json::parse(exported->body);
    ASSERT_EQ(list.size(), records.size());
    EXPECT_EQ(list[17]["payload"], events[17].payload);
    EXPECT_EQ(list[0]["tracked_at_ms"], 1700000000250);
    EXPECT_EQ(list[0]["batch_id"], "batch-1");
    EXPECT_TRUE(json::parse(client.Get("/api/events?device_id=other")->body).empty());
}

TEST_F(CollectorTest, SequentialIdGapsAndStepBacksAreCountedPerDeviceNotRefused) {
    // Each device starts where it likes; the same number again is a step back too.
    using enum SequenceStep;
    const std::vector<std::tuple<std::string, int, std::string, SequenceStep>> sent = {
        {"a1", 1, "A", first}, {"b7", 7, "B", first}, {"a2", 2, "A", next},    {"b8", 8, "B", next},
        {"a5", 5, "A", gap},   {"a3", 3, "A", stepBack}, {"a3b", 3, "A", stepBack}};
    for (const auto& [id, number, device, step] : sent) EXPECT_EQ(upload(id, number, device).status, 200) << id;
    const auto batches = server_->batches();
    ASSERT_EQ(batches.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(batches[i].step, std::get<3>(sent[i])) << i;
    const Stats stats = server_->stats();
    EXPECT_EQ(std::tie(stats.devices, stats.sequentialIdGaps, stats.sequentialIdStepBacks), std::make_tuple(2, 1, 2));
}

TEST_F(CollectorTest, RepeatedBatchIdIsSuccessForTheSameContentAndAConflictForOther) {
    ASSERT_EQ(upload("r", 1).status, 200);
    // The same content is a repeat whichever device header comes with it.
    const Answer again = upload("r", 1, "other");
    EXPECT_EQ(again.status, 200);
    EXPECT_NE(again.body.find("received before; not stored again"), std::string::npos) << again.body;

    const std::vector<EventRecord> reordered(someEvents.rbegin(), someEvents.rend());
    std::vector<EventRecord> oneMore = someEvents;
    oneMore.push_back(Battery(Date{1700000002}, true, 0.5f));
    const std::vector<std::pair<const char*, std::string>> others = {
        {"another sequential id", batchBody("r", 2, someEvents)},
        {"the events in another order", batchBody("r", 1, reordered)},
        {"one event more", batchBody("r", 1, oneMore)},
    };
    for (const auto& [what, body] : others) {
        const Answer conflict = post(body);
        EXPECT_EQ(conflict.status, 409) << what << ": " << conflict.body;
        EXPECT_EQ(conflict.body, "batch r was received before with other content; not stored\n") << what;
        EXPECT_EQ(conflict.contentType.rfind("text/plain", 0), 0u) << what;
    }
    EXPECT_EQ(upload("r", 1).status, 200) << "a conflict changed what is kept";
    const Stats stats = server_->stats();
    EXPECT_EQ(std::tie(stats.batches, stats.events, stats.duplicatesRefused, stats.conflicts),
              std::make_tuple(1, 2, 2, 3));
    EXPECT_EQ(stats.requestsRejected, (std::map<int, std::int64_t>{{409, 3}}));
    httplib::Client client("127.0.0.1", server_->port());
    const auto figures = client.Get("/api/stats");
    ASSERT_TRUE(figures);
    EXPECT_EQ(json::parse(figures->body).at("conflicts"), 3);
}

TEST_F(CollectorTest, RestartKeepsBatchesAndFiguresAndAFileOfTheOldLayoutIsConverted) {
    CollectorOptions options;
    options.databasePath = dir_ / "collector.sqlite";
    const EventEncoder encoder;
    {
        // The file as earlier collectors wrote it: a row per event, no content digests.
        sqlite::Database db(options.databasePath.string(), true);
        db.exec("CREATE TABLE batches (row INTEGER PRIMARY KEY AUTOINCREMENT, batch_id TEXT NOT NULL UNIQUE,"
                " sequential_id INTEGER NOT NULL, device_id TEXT NOT NULL, event_count INTEGER NOT NULL,"
                " step TEXT NOT NULL, received_at_ms INTEGER NOT NULL, user_agent TEXT NOT NULL);"
                "CREATE TABLE events (row INTEGER PRIMARY KEY AUTOINCREMENT, batch_row INTEGER NOT NULL,"
                " position INTEGER NOT NULL, type TEXT NOT NULL, tracked_at_ms INTEGER NOT NULL, payload TEXT NOT NULL);"
                "INSERT INTO batches VALUES (1, 'kept', 1, 'd', 2, 'first', 0, 'agent');");
        for (std::size_t i = 0; i < someEvents.size(); ++i) {
            sqlite::Statement insert(db, "INSERT INTO events (batch_row, position, type, tracked_at_ms, payload)"
                                         " VALUES (1, ?, ?, 0, ?)");
            insert.bind(1, static_cast<std::int64_t>(i));
            insert.bindText(2, typeOf(someEvents[i]));
            const std::string payload = encoder.encode(someEvents[i]);
            insert.bindText(3, payload);
            insert.run();
        }
    }
    startServer(options);
    const auto converted = server_->events();
    ASSERT_EQ(converted.size(), 2u);
    EXPECT_EQ(converted[1].payload, encoder.encode(someEvents[1]));
    EXPECT_EQ(converted[1].trackedAtMs, 1700000001000);
    EXPECT_EQ(upload("kept", 1).status, 200);
    EXPECT_EQ(upload("kept", 2).status, 409);
    EXPECT_EQ(upload("later", 3).status, 200);
    EXPECT_EQ(upload("elsewhere", 1, "e").status, 200);
    const Stats before = server_->stats();

    startServer(options);
    EXPECT_EQ(upload("later", 3).status, 200);
    EXPECT_EQ(upload("later", 4).status, 409);
    const Stats after = server_->stats();
    EXPECT_EQ(std::tie(after.batches, after.events, after.devices, after.sequentialIdGaps, after.eventsByType),
              std::tie(before.batches, before.events, before.devices, before.sequentialIdGaps, before.eventsByType));
    EXPECT_EQ(std::tie(after.batches, after.events, after.devices), std::make_tuple(3, 6, 2));
    EXPECT_EQ(after.eventsByType, (std::map<std::string, std::int64_t>{{"Battery", 3}, {"Waypoint", 3}}));
    EXPECT_EQ(server_->batches().at(1).step, SequenceStep::gap);  // the device's history survived too

    // A device's events a page at a time, across its batches.
    httplib::Client client("127.0.0.1", server_->port());
    const auto page = client.Get("/api/events?device_id=d&offset=1&limit=2");
    ASSERT_TRUE(page);
    const json events = json::parse(page->body);
    ASSERT_EQ(events.size(), 2u) << page->body;
    EXPECT_EQ(std::make_tuple(events[0]["batch_id"], events[0]["type"], events[1]["batch_id"], events[1]["type"]),
              std::make_tuple("kept", "Battery", "later", "Waypoint"));
    EXPECT_EQ(json::parse(client.Get("/api/events?device_id=d&offset=4")->body).size(), 0u);
    EXPECT_EQ(client.Get("/api/events?limit=-1")->status, 400);
}

TEST_F(CollectorTest, PortInUseIsAClearError) {
    CollectorOptions options;
    options.port = server_->port();
    CollectorServer second(options);
    EXPECT_THAT([&] { second.start(); }, testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr(
                                             "cannot listen on 127.0.0.1:" + std::to_string(options.port))));
}

// ---- Refusing the request ----

TEST_F(CollectorTest, EachHeaderFaultIsRefusedWithItsStatusAndReason) {
    const std::string body = batchBody("h", 1, someEvents);
    const auto agentWith = [](const std::function<void(json&)>& change) {
        json agent = json::parse(userAgent("d"));
        change(agent);
        return agent.dump();
    };
    enum Change { set, erase, add };
    const std::vector<std::tuple<std::string, Change, std::string, int, const char*>> cases = {
        {"Content-Type", set, "application/json", 415, "\"Content-Type\" must be"},
        {"X-Content-Encoding", erase, "", 415, "missing header \"X-Content-Encoding\""},
        {"Content-Encoding", add, "identity", 415, "\"Content-Encoding\" must not be set"},
        {"Accept", set, "*/*", 406, "\"Accept\" must be \"application/json\""},
        {"Accept-Language", set, "de", 400, "\"Accept-Language\" must be \"en\""},
        {"Accept-Language", add, "en", 400, "given 2 times"},
        {"Authorization", erase, "", 401, "missing header \"Authorization\""},
        {"Authorization", set, "Basic dXNlcjpwYXNz", 401, "Bearer <token>"},
        {"Authorization", set, "Bearer ", 401, "empty"},
        {"Authorization", set, "Bearer a.b.c.d", 401, "three dot-separated"},
        {"Authorization", set, "Bearer a..c", 401, "empty header or payload"},
        {"User-Agent", set, userAgent("d", "Caf\xC3\xA9"), 400, "outside ASCII"},
        {"User-Agent", set, userAgent("d", "My \"App\""), 400, "\"User-Agent\" is not JSON"},
        {"User-Agent", set, "[]", 400, "must be a JSON object"},
        {"User-Agent", set, agentWith([](json& a) { a.erase("handset"); }), 400, "lacks key \"handset\""},
        {"User-Agent", set, agentWith([](json& a) { a["locale"] = "en"; }), 400, "unexpected key \"locale\""},
        {"User-Agent", set, agentWith([](json& a) { a["app_id"] = 7; }), 400, "\"app_id\" must be a string"},
        {"User-Agent", set, userAgent(""), 400, "empty \"device_id\""},
    };
    std::map<int, std::int64_t> expected;
    for (const auto& [key, change, value, status, reason] : cases) {
        httplib::Headers headers = uploadHeaders();
        if (change != add) headers.erase(key);
        if (change != erase && key != "Content-Type") headers.emplace(key, value);
        const Answer answer = post(body, headers, key == "Content-Type" ? value : "application/octet-stream");
        EXPECT_EQ(answer.status, status) << key << " " << value << ": " << answer.body;
        EXPECT_NE(answer.body.find(reason), std::string::npos) << key << " " << value << ": " << answer.body;
        EXPECT_EQ(answer.contentType.rfind("text/plain", 0), 0u) << key;
        ++expected[status];
    }

    // A body without a length (chunked), the wrong method, the wrong path.
    httplib::Client client("127.0.0.1", server_->port());
    const auto chunked = client.Post(
        "/api/event_batches", uploadHeaders(),
        [&body](size_t, httplib::DataSink& sink) {
            sink.write(body.data(), body.size());
            sink.done();
            return true;
        },
        "application/octet-stream");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 411);
    EXPECT_NE(chunked->body.find("missing header \"Content-Length\""), std::string::npos) << chunked->body;
    const auto get = client.Get("/api/event_batches");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->get_header_value("Allow"), "POST");
    const Answer elsewhere = post(body, uploadHeaders(), "application/octet-stream", "/api/events");
    EXPECT_NE(elsewhere.body.find("no such endpoint: POST /api/events"), std::string::npos) << elsewhere.body;
    for (const int status : {411, 405, 404}) ++expected[status];
    EXPECT_EQ(server_->stats().batches, 0);
    EXPECT_EQ(server_->stats().requestsRejected, expected);
}

TEST_F(CollectorTest, BodyCutShortByTheClientIsRefusedAndNotStored) {
    const std::string body = batchBody("short", 1, someEvents);
    // The client announces ten bytes more than it sends, then goes away.
    httplib::Client client("127.0.0.1", server_->port());
    const auto cut = client.Post(
        "/api/event_batches", uploadHeaders(), body.size() + 10,
        [&body](size_t offset, size_t, httplib::DataSink& sink) {
            return offset == 0 && sink.write(body.data(), body.size());
        },
        "application/octet-stream");
    EXPECT_FALSE(cut);
    ASSERT_TRUE(server_->waitForStats([](const Stats& stats) { return stats.requestsRejected.contains(400); },
                                      generous));
    EXPECT_EQ(server_->stats().batches, 0);
    EXPECT_EQ(server_->stats().requestsRejected, (std::map<int, std::int64_t>{{400, 1}}));
    EXPECT_EQ(upload("whole", 1).status, 200);
}

// ---- Refusing the body ----

TEST_F(CollectorTest, BodiesThatAreNotAGzippedBatchOrTooLargeAreRefusedOverHttp) {
    const std::string good = batchBody("g", 1, someEvents);
    const std::vector<std::tuple<std::string, int, const char*>> cases = {
        {"", 400, "body is empty"},  // passes the length check, refused as a body
        {"{\"id\":\"g\"}", 400, "not a valid gzip stream"},
        {good.substr(0, good.size() / 2), 400, "cut short"},
        {good + "xyz", 400, "3 bytes follow the end"},
        {gzip(R"({"id":"g","sequential_id":1,"events":[{"accuracy":1,"altitude":2,"bearing":3,"latitude":4,)"
              R"("longitude":5,"provider":"regular","speed":"fast","tracked_at_ms":1,"type":"Waypoint"}]})"),
         422, "event 0 (Waypoint) key \"speed\" must be a number, found string"},
    };
    for (const auto& [body, status, reason] : cases) {
        const Answer answer = post(body);
        EXPECT_EQ(answer.status, status) << reason << ": " << answer.body;
        EXPECT_NE(answer.body.find(reason), std::string::npos) << answer.body;
    }
    EXPECT_EQ(server_->stats().batches, 0);
    EXPECT_EQ(server_->stats().requestsRejected, (std::map<int, std::int64_t>{{400, 4}, {422, 1}}));

    CollectorOptions options;
    options.maxBodyBytes = 4096;
    options.maxInflatedBytes = 100000;
    startServer(options);
    // A small gzip that inflates past the limit (a bomb in miniature).
    const Answer bomb = post(gzip(std::string(200000, ' ')));
    EXPECT_EQ(bomb.status, 413);
    EXPECT_NE(bomb.body.find("inflated body exceeds 100000 bytes"), std::string::npos) << bomb.body;
    // A compressed body over the limit: noise does not compress.
    std::mt19937 random(7);
    std::string noise(8192, '\0');
    for (auto& byte : noise) byte = static_cast<char>(random());
    const Answer large = post(gzip(noise));
    EXPECT_EQ(large.status, 413);
    EXPECT_NE(large.body.find("exceeds 4096 bytes"), std::string::npos) << large.body;
}

TEST(CollectorDocument, ShapesAndEventsThatDifferFromTheSdksAreRefused) {
    const std::string waypoint = R"({"accuracy":1,"altitude":2,"bearing":3,"latitude":4,"longitude":5,)"
                                 R"("provider":"regular","speed":6,"tracked_at_ms":7,"type":"Waypoint"})";
    const auto batch = [](const std::string& events) {
        return R"({"id":"x","sequential_id":1,"events":[)" + events + "]}";
    };
    const auto event = [&batch](const std::string& type, const std::string& keys) {
        return batch(R"({"tracked_at_ms":1,"type":")" + type + "\"" + keys + "}");
    };
    const std::vector<std::tuple<std::string, int, const char*>> cases = {
        {"{\"id\":\"x\xFF\",\"sequential_id\":1,\"events\":[]}", 400, "not JSON"},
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
        {batch(R"({"type":"SDKSettings","wifi_only_data_transfer":true})"), 422, "missing key \"tracked_at_ms\""},
        {batch(R"({"tracked_at_ms":1.5,"type":"SDKSettings","wifi_only_data_transfer":true})"), 422,
         "(SDKSettings) key \"tracked_at_ms\" must be an integer, found 1.5"},
        {event("SDKSettings", ""), 422, "missing key \"wifi_only_data_transfer\""},
        {event("SDKSettings", R"(,"wifi_only_data_transfer":1)"), 422, "\"wifi_only_data_transfer\" must be true or"},
        {event("SDKSettings", R"(,"wifi_only_data_transfer":true,"x":1)"), 422, "(SDKSettings) unexpected key \"x\""},
        {event("Connectivity", R"(,"status":"WIRED")"), 422, "\"status\" must be one of"},
        {event("BeaconScan", R"(,"beacons":[])"), 422, "\"beacons\" is an empty list"},
        {event("BeaconScan", R"(,"beacons":[{"eid":"e","protocol":"Eddystone","rssi":"-5","tracked_at_ms":1}])"), 422,
         "beacon 0: (Eddystone) key \"rssi\" must be an integer"},
        {event("IOSActivity", R"(,"activities":["flying"],"confidence":2)"), 422, "\"activities\" item 0 must be one"},
        {event("IOSActivity", R"(,"activities":[],"confidence":3)"), 422, "\"confidence\" must be 0, 1 or 2"},
        {event("Battery", R"(,"battery_status":1.01,"is_charging":false)"), 422, "\"battery_status\" is outside 0..1"},
        {batch(R"({"major":1,"minor":2,"protocol":"IBeacon","rssi":-5,"tracked_at_ms":1,"uuid":"nope"})"), 422,
         "\"uuid\" is not a 36-character UUID"},
        {event("SignificantLocation", R"(,"accuracy":-1,"latitude":1,"longitude":2)"), 422, "\"accuracy\" is negative"},
    };
    for (const auto& [text, status, reason] : cases) {
        BatchDocument parsed;
        const auto rejection = parseBatchDocument(text, parsed);
        ASSERT_TRUE(rejection) << text;
        EXPECT_EQ(rejection->status, status) << text << ": " << rejection->message;
        EXPECT_NE(rejection->message.find(reason), std::string::npos) << text << ": " << rejection->message;
    }

    // White space and escapes the SDK would not write are still JSON, and events keep their
    // exact bytes.
    BatchDocument parsed;
    const std::string spaced = " {\n \"events\" : [ " + waypoint + " ,\t" + waypoint + " ] , \"sequential_id\" : -3 ,"
                               " \"\\u0069d\" : \"x\" } ";
    ASSERT_FALSE(parseBatchDocument(spaced, parsed));
    EXPECT_EQ(std::tie(parsed.id, parsed.sequentialId), std::make_tuple("x", -3));
    ASSERT_EQ(parsed.events.size(), 2u);
    EXPECT_EQ(parsed.events[1].payload, waypoint);
    EXPECT_EQ(parsed.events[1].trackedAtMs, 7);
}

// Read in one pass without a tree, the document is still refused as not JSON exactly when a
// JSON parser would refuse it: mutated SDK batches against nlohmann's verdict.
TEST(CollectorDocument, TextIsRefusedAsNotJsonExactlyWhenAJsonParserRefusesIt) {
    const Uuid beacon = *Uuid::parse("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
    const std::vector<EventRecord> records = {
        Waypoint(Date{1700000000.25}, 52.5, 13.4, 1.5, 270.25, 5, 34.5, "regular"),
        Acceleration(Date{1700000001}, Decimal{981, 2}),
        ToggleStandby(Date{1700000002}, true, "caf\xC3\xA9 \"quoted\" \xF0\x9F\x9A\xB2 / tab\t"),
        BeaconScan(Date{1700000003}, {IBeacon(Date{1700000003}, beacon, 1, 2, -60)}),
        IOSActivity(Date{1700000004}, IOSActivity::Confidence::high, {IOSActivity::Activity::walking})};
    EventEncoder encoder;
    std::vector<EventPayload> payloads;
    for (const auto& record : records) {
        payloads.push_back(EventPayload{std::string(typeOf(record)), trackedAtOf(record), encoder.encode(record), ""});
    }
    const std::string document = EventBatchGenerator().generateEventBatchFrom(payloads, "m", 1);
    BatchDocument parsed;
    ASSERT_FALSE(parseBatchDocument(document, parsed));
    ASSERT_EQ(parsed.events.size(), records.size());

    // Bytes that matter to JSON's grammar, put in, swapped in or taken out at random places.
    const std::string alphabet = "{}[]\",:\\/-+.eE0123456789tfnu \t\n\x01\x7F\xC3\xA9\xED\xA0\xF4\x90";
    std::mt19937 random(11);
    int notJson = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = document;
        for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
            const std::size_t at = random() % text.size();
            const char byte = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
            case 0: text[at] = byte; break;
            case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
            default: text.erase(at, 1); break;
            }
        }
        const auto rejection = parseBatchDocument(text, parsed);
        const bool refusedAsJson = rejection && rejection->status == 400;
        EXPECT_EQ(refusedAsJson, !json::accept(text)) << text << "\n" << (rejection ? rejection->message : "");
        notJson += refusedAsJson;
    }
    EXPECT_GT(notJson, 1000);  // the mutations do reach the grammar
    // And the grammar's edges, each as the sequential id's value.
    for (const std::string value :
         {"01", "-0", "-", "1.", ".5", "1e", "1e+", "+1", "1E-2", "0.5e3", "1e400", "-1e400", "tru", "true", "nul",
          "[1,]", "[,1]", "[1 2]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "\"\\x\"", "\"\\u12\"", "\"\\u00e9\"",
          "\"\\ud83d\\ude00\"", "\"\\udc00\"", "\"\\ud83d\"", "\"\\ud83dx\"", "\"a\x01\"", "\"\x7F\"",
          "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"\xF0\x9F\x98\x80\""}) {
        const std::string text = R"({"id":"e","sequential_id":)" + value + R"(,"events":[]})";
        const auto rejection = parseBatchDocument(text, parsed);
        EXPECT_EQ(rejection && rejection->status == 400, !json::accept(text)) << value;
    }

    // Escapes the SDK does not write still spell keys and enumerations; nested objects must
    // not repeat a key either.
    const std::string escaped = R"({"id":"e","sequential_id":1,"events":[{"st\u0061tus":"W\u0049FI",)"
                                R"("tracked_at_ms":1,"type":"Connectivity"}]})";
    ASSERT_FALSE(parseBatchDocument(escaped, parsed)) << escaped;
    EXPECT_EQ(parsed.events.at(0).type, "Connectivity");
    const std::vector<std::tuple<std::string, int, const char*>> cases = {
        {R"({"id":"e","sequential_id":1,"events":[{"beacons":[{"rssi":1,"rssi":2}],"tracked_at_ms":1,"type":"BeaconScan"}]})",
         422, "duplicate key \"rssi\""},
        {R"({"id":"e","sequential_id":1e400,"events":[]})", 400, "not JSON"},
        {R"({"id":"\ud800","sequential_id":1,"events":[]})", 400, "not JSON"},
        {R"({"id":"e","sequential_id":1,"events":[]} [])", 400, "not JSON"},
        {"", 400, "not JSON"},
    };
    for (const auto& [text, status, reason] : cases) {
        const auto rejection = parseBatchDocument(text, parsed);
        ASSERT_TRUE(rejection) << text;
        EXPECT_EQ(rejection->status, status) << text << ": " << rejection->message;
        EXPECT_NE(rejection->message.find(reason), std::string::npos) << text << ": " << rejection->message;
    }
}

// ---- Fault injection ----

TEST_F(CollectorTest, FaultsSetOverTheControlEndpointFailOrGarbleEveryNthAnswer) {
    httplib::Client client("127.0.0.1", server_->port());
    const auto changed = client.Post(
        "/control/faults", R"({"fail_every":2,"fail_status":503,"fail_body":"maintenance","garbage_every":3})",
        "application/json");
    ASSERT_TRUE(changed);
    EXPECT_EQ(json::parse(changed->body)["fail_every"], 2) << changed->body;
    for (int i = 1; i <= 6; ++i) {
        const Answer answer = upload("f" + std::to_string(i), i);
        EXPECT_EQ(answer.status, i % 2 == 0 ? 503 : 200) << i;
        if (i % 2 == 0) {
            EXPECT_EQ(answer.body, "maintenance") << i;
        } else {
            EXPECT_EQ(json::accept(answer.body), i != 3) << i << ": " << answer.body;
        }
    }
    // Failed requests store nothing; the garbage answer is still a success and stores.
    EXPECT_EQ(batchIds(*server_), (std::vector<std::string>{"f1", "f3", "f5"}));
    EXPECT_EQ(server_->stats().faultsInjected, (std::map<std::string, std::int64_t>{{"fail", 3}, {"garbage", 1}}));
    EXPECT_TRUE(server_->stats().requestsRejected.empty());

    for (const char* bad : {"not json", "[]", R"({"fail_every":-1})", R"({"fail_every":"2"})", R"({"fail_status":99})",
                            R"({"explode":true})"}) {
        const auto refused = client.Post("/control/faults", bad, "application/json");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << bad;
        EXPECT_FALSE(refused->body.empty()) << bad;
    }
    EXPECT_EQ(server_->faults().failEvery, 2) << "changed by a refused setting";
    ASSERT_TRUE(client.Post("/control/faults", "{}", "application/json"));
    EXPECT_EQ(server_->faults(), FaultOptions{});
    const auto current = client.Get("/control/faults");
    ASSERT_TRUE(current);
    EXPECT_EQ(json::parse(current->body)["drop_every"], 0);
}

// The SDK's transfer keeps its connections for the next request, and libcurl would resend a
// dropped request on a fresh connection unless the service forbids the reuse.
TEST_F(CollectorTest, DroppedUploadIsATransportErrorForTheSdksTransferAndStoresNothing) {
    FaultOptions faults;
    faults.dropEvery = 2;
    server_->setFaults(faults);
    CurlTransfer transfer;
    UrlRequest request;
    request.url = server_->baseURL() + "api/event_batches";
    request.httpMethod = "POST";
    request.headers = {{"Content-Type", "application/octet-stream"}};
    for (const auto& header : uploadHeaders()) request.headers.push_back(header);
    for (int i = 1; i <= 4; ++i) {
        const std::string body = batchBody("d" + std::to_string(i), i, someEvents);
        const auto result =
            transfer.perform(request, {body, std::nullopt}, 20, [](std::string_view) {}, [] { return false; });
        EXPECT_EQ(result.statusCode, i % 2 == 1 ? 200 : 0) << i;
        EXPECT_EQ(result.error.value_or(Error{}).code, i % 2 == 1 ? 0 : URLError::networkConnectionLost) << i;
    }
    ASSERT_TRUE(server_->waitForBatchRequests(4, generous));
    EXPECT_EQ(batchIds(*server_), (std::vector<std::string>{"d1", "d3"}));
    EXPECT_EQ(server_->stats().faultsInjected.at("drop"), 2);
    EXPECT_EQ(server_->stats().batchRequests, 4) << "a hidden retry reached the service";
}

// Each hits every second upload: the first is answered, the second is stored and its answer
// lost. Over the SDK's transfer, so a hidden resend on a fresh connection would show.
TEST_F(CollectorTest, FaultsAfterTheStoreKeepTheBatchAndLoseOrSpoilItsAnswer) {
    struct Case {
        const char* fault;
        FaultOptions faults;
        double idleTimeoutSeconds;
        long status;  // of the second upload
        long urlError;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"close_after_store", faultsWith([](FaultOptions& f) { f.closeAfterStoreEvery = 2; }), 20, 0,
         URLError::networkConnectionLost, "Empty reply"},
        {"reset_after_store", faultsWith([](FaultOptions& f) { f.resetAfterStoreEvery = 2; }), 20, 0,
         URLError::networkConnectionLost, "reset by peer"},
        // The client gives up long before the answer would come.
        {"late_answer", faultsWith([](FaultOptions& f) { f.lateAnswerEvery = 2; }), 0.5, 0, URLError::timedOut, ""},
        {"trickle", faultsWith([](FaultOptions& f) { f.trickleEvery = 2; }), 0.5, 0, URLError::timedOut, ""},
        // A client that waits a fast trickle out gets the whole answer.
        {"trickle", faultsWith([](FaultOptions& f) { f.trickleEvery = 2;
                     f.trickleIntervalMs = 1; }), 20, 200, 0, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [fault, faults, idleTimeoutSeconds, status, urlError, detail] = cases[i];
        SCOPED_TRACE(i);
        CollectorOptions options;
        options.faults = faults;
        startServer(options);
        CurlTransfer transfer;
        ASSERT_EQ(send(transfer, "a1", 1).statusCode, 200);
        std::string answer;
        const auto result = send(transfer, "a2", 2, idleTimeoutSeconds, &answer);
        EXPECT_EQ(result.statusCode, status);
        const Error error = result.error.value_or(Error{});
        EXPECT_EQ(error.code, urlError) << error.localizedDescription;
        EXPECT_THAT(error.localizedDescription, testing::HasSubstr(detail));
        if (status == 200) {
            EXPECT_EQ(json::parse(answer).at("message"), "stored batch a2 with 2 events");
        }

        ASSERT_TRUE(server_->waitForBatches(2, generous));
        EXPECT_EQ(batchIds(*server_), (std::vector<std::string>{"a1", "a2"}));
        const Stats stats = server_->stats();
        EXPECT_EQ(stats.faultsInjected, (std::map<std::string, std::int64_t>{{fault, 1}}));
        EXPECT_EQ(stats.batchRequests, 2) << "a hidden resend reached the service";
    }
}

TEST_F(CollectorTest, NewFaultSettingsRoundTripAndTheFirstFaultInPrecedenceActs) {
    const json settings = {{"close_after_store_every", 1}, {"reset_after_store_every", 1}, {"late_answer_every", 1},
                           {"late_answer_ms", 5},          {"trickle_every", 1},           {"trickle_interval_ms", 7},
                           {"garbage_every", 1},           {"fail_every", 2}};
    httplib::Client client("127.0.0.1", server_->port());
    const auto changed = client.Post("/control/faults", settings.dump(), "application/json");
    ASSERT_TRUE(changed);
    const auto current = client.Get("/control/faults");
    ASSERT_TRUE(current);
    for (const auto& answered : {json::parse(changed->body), json::parse(current->body)}) {
        for (const auto& [key, value] : settings.items()) EXPECT_EQ(answered.at(key), value) << key;
    }
    const FaultOptions faults = server_->faults();
    EXPECT_EQ(std::tie(faults.closeAfterStoreEvery, faults.resetAfterStoreEvery, faults.lateAnswerEvery,
                       faults.lateAnswerMs, faults.trickleEvery, faults.trickleIntervalMs),
              std::make_tuple(1, 1, 1, 5, 1, 7));
    EXPECT_EQ(client.Post("/control/faults", R"({"trickle_interval_ms":-1})", "application/json")->status, 400);

    // The first upload is closed (the first after-store fault), the second fails before
    // anything is stored (a failure acts first).
    CurlTransfer transfer;
    const auto closed = send(transfer, "p1", 1);
    EXPECT_THAT(closed.error.value_or(Error{}).localizedDescription, testing::HasSubstr("Empty reply"));
    EXPECT_EQ(send(transfer, "p2", 2).statusCode, 503);
    EXPECT_EQ(batchIds(*server_), std::vector<std::string>{"p1"});
    EXPECT_EQ(server_->stats().faultsInjected,
              (std::map<std::string, std::int64_t>{{"close_after_store", 1}, {"fail", 1}}));
}

// A held answer would keep stop() waiting for its handler; each is cut short instead and
// goes out whole.
TEST_F(CollectorTest, StopCutsLongDelaysLateAnswersAndTricklesShortAndTheirAnswersStillGoOut) {
    constexpr int hour = 60 * 60 * 1000;
    const std::vector<std::pair<const char*, FaultOptions>> cases = {
        {"delay", faultsWith([](FaultOptions& f) { f.delayMs = hour; })},
        {"late_answer", faultsWith([](FaultOptions& f) { f.lateAnswerEvery = 1;
                            f.lateAnswerMs = hour; })},
        {"trickle", faultsWith([](FaultOptions& f) { f.trickleEvery = 1;
                            f.trickleIntervalMs = hour; })},
    };
    for (const auto& [fault, faults] : cases) {
        SCOPED_TRACE(fault);
        startServer(CollectorOptions{});
        server_->setFaults(faults);
        auto pending = std::async(std::launch::async, [this] {
            httplib::Client client("127.0.0.1", server_->port());
            client.set_read_timeout(generous);
            return client.Post("/api/event_batches", uploadHeaders(), batchBody("slow", 1, someEvents),
                               "application/octet-stream");
        });
        ASSERT_TRUE(server_->waitForStats(
            [fault = std::string(fault)](const Stats& stats) { return stats.faultsInjected.contains(fault); },
            generous));
        server_->stop();
        ASSERT_EQ(pending.wait_for(generous), std::future_status::ready);
        const auto answer = pending.get();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(json::parse(answer->body).at("message"), "stored batch slow with 2 events");
        EXPECT_EQ(server_->batches().size(), 1u);
    }
}

}  // namespace
}  // namespace rovalis::collector
