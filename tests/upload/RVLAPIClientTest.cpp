#include "upload/RVLAPIClient.h"

#include <gtest/gtest.h>

#include <future>

#include "core/DebugEventsManager.h"
#include "core/UserDefaultsManager.h"
#include "events/EventRepository.h"
#include "platform/linux/FileKeychain.h"
#include "support/RawServer.h"
#include "support/TestSupport.h"
#include "support/UploadStack.h"
#include "upload/BackgroundTaskJournal.h"
#include "upload/CredentialsManager.h"
#include "upload/CurlUrlSession.h"
#include "upload/RVLCommons.h"
#include "util/DeviceUtil.h"
#include "util/InMemoryKeyValueStore.h"
#include "util/SerialExecutor.h"
#include "util/VirtualRunLoop.h"

namespace rovalis {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.secret-signature";

// An in-memory URL session on the test's thread: records each task's request and body; the
// test ends a task by handing the client its answer. A cancelled task, like a real one,
// completes later: when the test flushes the session.
class FakeSession;

struct FakeTask final : UrlSessionTask {
    FakeTask(FakeSession& session, UrlRequest request, std::string body)
        : session(session), request(std::move(request)), body(std::move(body)) {}
    std::uint64_t taskIdentifier() const override { return reinterpret_cast<std::uintptr_t>(this); }
    const UrlRequest& originalRequest() const override { return request; }
    long statusCode() const override { return status; }
    void resume() override { resumed = true; }
    void cancel() override;

    FakeSession& session;
    const UrlRequest request;
    const std::string body;
    long status = 0;
    bool resumed = false, completed = false;
};

class FakeSession final : public UrlSession {
public:
    FakeSession(UrlSessionConfiguration configuration, std::weak_ptr<UrlSessionDelegate> delegate)
        : configuration_(std::move(configuration)), delegate_(std::move(delegate)) {}

    const UrlSessionConfiguration& configuration() const override { return configuration_; }
    std::shared_ptr<UrlSessionTask> uploadTaskWithRequest(const UrlRequest& request, std::string body) override {
        return tasks.emplace_back(std::make_shared<FakeTask>(*this, request, std::move(body)));
    }
    std::shared_ptr<UrlSessionTask> uploadTaskWithRequestFromFile(const UrlRequest& request,
                                                                  const fs::path& file) override {
        return uploadTaskWithRequest(request, test::readFile(file));
    }
    std::vector<std::shared_ptr<UrlSessionTask>> allTasks() override {
        std::vector<std::shared_ptr<UrlSessionTask>> pending;
        for (const auto& task : tasks) {
            if (!task->completed) pending.push_back(task);
        }
        return pending;
    }
    void invalidateAndCancel() override {
        for (const auto& task : allTasks()) task->cancel();
        invalidated_ = true;
    }

    // Hands the client the body, in two parts as it arrives from the network, and the completion.
    void respond(FakeTask& task, long status, const std::string& body, const std::optional<Error>& error = {}) {
        const auto delegate = delegate_.lock();
        if (std::exchange(task.completed, true) || !delegate) return;
        task.status = status;
        const std::string_view text(body);
        if (!text.empty()) delegate->didReceiveData(*this, task, text.substr(0, text.size() / 2));
        if (!text.empty()) delegate->didReceiveData(*this, task, text.substr(text.size() / 2));
        delegate->didCompleteWithError(*this, task, error);
    }
    // Completes the tasks cancelled so far, then tells of an invalidation.
    void flush() {
        for (FakeTask* task : std::exchange(cancelled, {})) {
            respond(*task, 0, "", Error{NSURLErrorDomain, URLError::cancelled, "cancelled"});
        }
        if (const auto delegate = delegate_.lock(); delegate && std::exchange(invalidated_, false)) {
            delegate->didBecomeInvalidWithError(*this, std::nullopt);
        }
    }

    std::vector<std::shared_ptr<FakeTask>> tasks;
    std::vector<FakeTask*> cancelled;

private:
    const UrlSessionConfiguration configuration_;
    const std::weak_ptr<UrlSessionDelegate> delegate_;
    bool invalidated_ = false;
};

void FakeTask::cancel() { session.cancelled.push_back(this); }

struct FakeSessionFactory final : UrlSessionFactory {
    std::shared_ptr<UrlSession> makeSession(const UrlSessionConfiguration& configuration,
                                            std::weak_ptr<UrlSessionDelegate> delegate) override {
        return sessions.emplace_back(std::make_shared<FakeSession>(configuration, std::move(delegate)));
    }
    std::vector<std::shared_ptr<FakeSession>> sessions;
};

class PlainDelegate : public RovalisDelegate {
public:
    void trackingStatusChanged(bool) override {}
    void locationAuthorizationStatusDidChange(std::int32_t, bool) override {}
};

class UploadDelegate final : public PlainDelegate, public RovalisDataUploadDelegate {
public:
    void dataUploadWithTrackedFrom(Date from, Date to, const std::optional<Error>& error) override {
        calls.push_back({from, to, error});
    }
    struct Call {
        Date from, to;
        std::optional<Error> error;
    };
    std::vector<Call> calls;  // only touched on the main loop and by the test between runs
};

// What a foreground upload's callbacks reported.
struct Outcome {
    int calls = 0;
    bool succeeded = false;
    std::optional<nlohmann::json> message;
    std::optional<Error> error;
};

HostInfo demoHost() { return HostInfo{"Demo", "1.2", "34", "org.example.demo", {}}; }

class APIClientTest : public ::testing::Test {
protected:
    APIClientTest() {
        credentials_->setAccessToken(kToken);
        debugEvents_->start();
        client_ = RVLAPIClient::create("http://127.0.0.1:8080/", defaults_, defaults_, repository_, credentials_,
                                       credentials_, credentials_, debugEvents_, factory_, commons_, main_, {});
        client_->setSdkDelegate(delegate_);
    }

    // Starts a foreground upload, ends its task with the answer, and returns what the callbacks reported.
    Outcome upload(long status, const std::string& body, const std::optional<Error>& error = {}, Date from = Date{1},
                   Date to = Date{2}) {
        auto outcome = std::make_shared<Outcome>();
        client_->sendEvents(
            "gzip-bytes", from, to, BatchIdentity{credentials_->batchId(), credentials_->sequentialId()},
            [outcome](const std::optional<nlohmann::json>& message) {
                *outcome = {outcome->calls + 1, true, message, {}};
            },
            [outcome](const Error& error) { *outcome = {outcome->calls + 1, false, {}, error}; });
        FakeTask& task = *foreground()->tasks.back();
        EXPECT_TRUE(task.resumed);
        EXPECT_EQ(task.body, "gzip-bytes");
        EXPECT_EQ(task.originalRequest().valueForHTTPHeaderField("Content-Length"), "10");
        foreground()->respond(task, status, body, error);
        EXPECT_EQ(outcome->calls, 1) << "one callback, once";
        return *outcome;
    }

    std::shared_ptr<FakeSession> foreground() const { return latest(false); }
    std::shared_ptr<FakeSession> background() const { return latest(true); }
    std::shared_ptr<FakeSession> latest(bool background) const {
        std::shared_ptr<FakeSession> found;
        for (const auto& s : factory_->sessions) found = s->configuration().isBackground() == background ? s : found;
        return found;
    }

    std::vector<std::string> debugComments() {
        std::vector<std::string> comments;
        for (const auto& event : repository_->fetchEventsPayloadTo(std::nullopt, 0)) {
            if (event.type == "Debug") comments.push_back(nlohmann::json::parse(event.payload).at("comment"));
        }
        return comments;
    }

    TempDir dir_;
    HostInfo host_ = demoHost();
    std::shared_ptr<CredentialsManager> credentials_ =
        std::make_shared<CredentialsManager>(std::make_shared<FileKeychain>(dir_ / "Keychain"), host_);
    std::shared_ptr<UserDefaultsManager> defaults_ =
        std::make_shared<UserDefaultsManager>(std::make_shared<InMemoryKeyValueStore>());
    std::shared_ptr<EventRepository> repository_ = std::make_shared<EventRepository>(dir_ / "events.sqlite");
    std::shared_ptr<SettableDateSource> clock_ = std::make_shared<SettableDateSource>();
    std::shared_ptr<DebugEventsManager> debugEvents_ = std::make_shared<DebugEventsManager>(repository_, clock_);
    std::shared_ptr<FakeSessionFactory> factory_ = std::make_shared<FakeSessionFactory>();
    std::shared_ptr<RVLCommons> commons_ = std::make_shared<RVLCommons>(dir_ / "Documents", host_, "17.0");
    std::shared_ptr<VirtualRunLoop> main_ = std::make_shared<VirtualRunLoop>(clock_);
    std::shared_ptr<UploadDelegate> delegate_ = std::make_shared<UploadDelegate>();
    std::shared_ptr<RVLAPIClient> client_;
};

TEST(RVLAPIClientRequest, PostsToEventBatchesWithHeadersInOrder) {
    const Headers expected = {
        {"Content-Type", "application/octet-stream"}, {"X-Content-Encoding", "gzip"},
        {"Accept", "application/json"},              {"User-Agent", "{\"app_name\":\"A\"}"},
        {"Accept-Language", "en"},                    {"Authorization", "Bearer tok.en"},
        {"Content-Length", "4294967296"},
    };
    for (const std::string base : {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", "http://127.0.0.1:8080/?x=1"}) {
        const UrlRequest request =
            makeEventBatchRequest(base, std::string("tok.en"), "{\"app_name\":\"A\"}", 1ULL << 32);
        EXPECT_EQ(request.url, "http://127.0.0.1:8080/api/event_batches") << base;
        EXPECT_EQ(request.httpMethod, "POST");
        EXPECT_EQ(request.headers, expected);
    }
    EXPECT_EQ(makeEventBatchRequest("https://collect.example/v1", std::nullopt, "", 0).url,
              "https://collect.example/v1/api/event_batches");

    // Without a token the request carries no credentials at all; a token or user agent
    // holding a line break cannot start a header of its own.
    EXPECT_FALSE(makeEventBatchRequest("http://127.0.0.1:8080/", std::nullopt, "ua", 0)
                     .valueForHTTPHeaderField("Authorization"));
    const UrlRequest evil =
        makeEventBatchRequest("http://127.0.0.1:8080/", std::string("t\r\nX-Evil: 1"), "u\na\x7f", 1);
    EXPECT_EQ(evil.valueForHTTPHeaderField("Authorization"), "Bearer t  X-Evil: 1");
    EXPECT_EQ(evil.valueForHTTPHeaderField("User-Agent"), "u a ");

    // Setting a header replaces every copy, whatever its case, or adds it at the end.
    UrlRequest request;
    request.headers = {{"Authorization", "old"}, {"Accept", "x"}, {"authorization", "older"}};
    request.setValueForHTTPHeaderField("new", "AUTHORIZATION");
    request.setValueForHTTPHeaderField("v", "User-Agent");
    EXPECT_EQ(request.headers, (Headers{{"Authorization", "new"}, {"Accept", "x"}, {"User-Agent", "v"}}));
}

TEST(RVLAPIClientUserAgent, ExactTextDefaultsAndAsciiFilter) {
    UserAgentValues values{"Demo", "17.0", "1.0.0", "x86_64", "7", "DEV-ID", "org.example.demo", "1.2", "34"};
    EXPECT_EQ(makeUserAgent(values),
              "{\"app_name\":\"Demo\", \"operating_system\":\"ios\", \"os_version\":\"iOS 17.0\", "
              "\"sdk_version\":\"1.0.0\", \"handset\":\"x86_64\", \"sdk_build_number\":\"7\", "
              "\"device_id\":\"DEV-ID\", \"app_id\":\"org.example.demo\", \"app_version\":\"1.2\", "
              "\"app_build_number\":\"34\"}");
    EXPECT_EQ(makeUserAgent({"", "", "", "", "", "", std::nullopt, "", ""}),
              "{\"app_name\":\"Rovalis SDK\", \"operating_system\":\"ios\", \"os_version\":\"iOS (null)\", "
              "\"sdk_version\":\"(null)\", \"handset\":\"(null)\", \"sdk_build_number\":\"(null)\", "
              "\"device_id\":\"(null)\", \"app_id\":\"(null)\", \"app_version\":\"(null)\", "
              "\"app_build_number\":\"(null)\"}");

    const std::pair<std::string, std::string> names[] = {
        {"D\xC3\xA9mo Caf\xC3\xA9 \xC3\x84rger", "Demo Cafe Arger"},  // accents dropped
        {"Stra\xC3\x9F" "e \xE2\x82\xAC", "Strasse EUR"},               // multi-letter forms
        {"\xE6\x97\xA5\xE6\x9C\xAC", "??"},                             // no transliteration
        {"a\xFF" "b\xC3", "a?b?"},                                      // not UTF-8
        {"Evil\r\nX-Injected: 1", "Evil  X-Injected: 1"},               // no header of its own
    };
    for (const auto& [displayName, appName] : names) {
        values.displayName = displayName;
        const std::string agent = makeUserAgent(values);
        EXPECT_EQ(agent.substr(0, agent.find("\", ")), "{\"app_name\":\"" + appName) << displayName;
        for (unsigned char c : agent) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << displayName;
    }
}

TEST_F(APIClientTest, RequestsAndRestoredTasksCarryTheCurrentTokenAndTheHostsUserAgent) {
    const std::string agent = client_->userAgent();
    EXPECT_EQ(agent, makeUserAgent({"Demo", "17.0", ROVALIS_SDK_VERSION, RVL_DeviceUtil::hardwareString(),
                                    ROVALIS_SDK_BUILD, credentials_->deviceId(), "org.example.demo", "1.2", "34"}));
    const UrlRequest request = client_->requestWithContentLength(17);
    EXPECT_EQ(request.url, "http://127.0.0.1:8080/api/event_batches");
    EXPECT_EQ(request.valueForHTTPHeaderField("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(request.valueForHTTPHeaderField("User-Agent"), agent);
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), "17");

    // A task an earlier process left is sent again with what holds now.
    UrlRequest restored = makeEventBatchRequest(client_->baseURL(), std::nullopt, "stale agent", 5);
    client_->willResendRestoredTask(*background(), restored);
    EXPECT_EQ(restored.valueForHTTPHeaderField("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(restored.valueForHTTPHeaderField("User-Agent"), agent);

    credentials_->setAccessToken(std::nullopt);
    EXPECT_FALSE(client_->canSendEvents());
    UrlRequest withoutToken = makeEventBatchRequest(client_->baseURL(), std::nullopt, "ua", 5);
    client_->willResendRestoredTask(*background(), withoutToken);
    EXPECT_FALSE(withoutToken.valueForHTTPHeaderField("Authorization"));
}

TEST_F(APIClientTest, StatusDecidesSuccessAndOnlySuccessRotatesTheBatch) {
    const struct {
        long status;
        std::string body;
        bool succeeded;
        std::optional<nlohmann::json> message;
        std::string description;
    } cases[] = {
        {298, R"({"message":"stored"})", true, nlohmann::json("stored"), ""},
        {200, "not json at all", true, std::nullopt, ""},
        {201, "[1,2,3]", true, std::nullopt, ""},
        {299, "almost", false, std::nullopt, "almost"},
        {500, "", false, std::nullopt, ""},
        {401, "bad \xFF byte", false, std::nullopt, "bad \xEF\xBF\xBD byte"},
        {199, "early", false, std::nullopt, "early"},
        // A huge body is cut while it arrives.
        {503, std::string(200 * 1024, 'x'), false, std::nullopt, std::string(64 * 1024, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string batchBefore = credentials_->batchId();
        const std::int64_t sequentialBefore = credentials_->sequentialId();
        const Outcome result = upload(c.status, c.body);
        EXPECT_EQ(result.succeeded, c.succeeded);
        EXPECT_EQ(result.message, c.message);
        if (c.succeeded) {
            EXPECT_NE(credentials_->batchId(), batchBefore);
            EXPECT_EQ(credentials_->sequentialId(), sequentialBefore + 1);
        } else {
            EXPECT_EQ(result.error, (Error{"com.rovalis.error.server", c.status, c.description}));
            EXPECT_EQ(credentials_->batchId(), batchBefore);
            EXPECT_EQ(credentials_->sequentialId(), sequentialBefore);
        }
    }
    EXPECT_TRUE(debugComments().empty()) << "only a transport error is recorded";
}

TEST_F(APIClientTest, TransportErrorIsLoggedAndTheDelegateToldOnTheMainLoopOnlyIfItListens) {
    test::ConsoleCapture console;
    const std::string batchBefore = credentials_->batchId();
    const Error refused{NSURLErrorDomain, URLError::cannotConnectToHost, "Could not connect to the server."};
    EXPECT_EQ(upload(0, "", refused, Date{1700000000.0}, Date{1700000060.5}).error, refused);
    EXPECT_EQ(credentials_->batchId(), batchBefore);
    EXPECT_EQ(debugComments(),
              std::vector<std::string>{"FG transmission Error Error Domain=NSURLErrorDomain Code=-1004 \"Could not "
                                       "connect to the server.\" from:2023-11-14 22:13:20 +0000 to:2023-11-14 "
                                       "22:14:20 +0000"});
    for (const auto& line : console.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    for (const auto& event : repository_->fetchEventsPayloadTo(std::nullopt, 0)) {
        EXPECT_EQ(event.payload.find("secret-signature"), std::string::npos);
    }

    EXPECT_TRUE(delegate_->calls.empty()) << "the host hears of it on the main loop only";
    main_->runUntilIdle();
    ASSERT_EQ(delegate_->calls.size(), 1u);
    EXPECT_EQ(delegate_->calls[0].from, Date{1700000000.0});
    EXPECT_EQ(delegate_->calls[0].to, Date{1700000060.5});
    EXPECT_EQ(delegate_->calls[0].error, refused);

    // A delegate without the upload callback is not called; nor is one gone by then.
    std::vector<std::shared_ptr<RovalisDelegate>> others{std::make_shared<PlainDelegate>(),
                                                         std::make_shared<UploadDelegate>()};
    const std::weak_ptr<RovalisDelegate> watch = others[1];
    for (const auto& other : others) {
        client_->setSdkDelegate(other);
        upload(500, "");
    }
    others.clear();
    main_->runUntilIdle();
    EXPECT_TRUE(watch.expired());
}

TEST_F(APIClientTest, SessionsFollowTheWifiOnlyChoice) {
    ASSERT_EQ(factory_->sessions.size(), 1u) << "the background session exists from the start";
    const auto& bg = background()->configuration();
    EXPECT_EQ(bg.identifier, "com.rovalis.rovalisBackgroundSessionIdentifier");
    EXPECT_TRUE(bg.discretionary && bg.sessionSendsLaunchEvents && bg.allowsCellularAccess);
    const auto first = client_->foregroundURLSession();
    EXPECT_TRUE(first->configuration().allowsCellularAccess);
    EXPECT_EQ(client_->foregroundURLSession(), first);

    defaults_->setWifiOnlyDataTransfer(true);
    upload(200, "");
    EXPECT_NE(foreground(), first);
    EXPECT_FALSE(foreground()->configuration().allowsCellularAccess);
    EXPECT_FALSE(client_->backgroundURLSession()->configuration().allowsCellularAccess);
    EXPECT_EQ(factory_->sessions.size(), 4u);
}

TEST_F(APIClientTest, BackgroundUploadReplacesThePendingOneAndDeletesOnlyOnSuccess) {
    for (double t : {100.0, 200.0, 300.0}) repository_->insertBatteryEventWithTrackedAtMs(Date{t}, true, 0.5f);
    auto stored = repository_->fetchEventsPayloadTo(std::nullopt, 0);
    stored.pop_back();
    const BatchIdentity identity{credentials_->batchId(), credentials_->sequentialId()};
    ASSERT_TRUE(repository_->recordPendingBatch(PendingBatch{identity.batchId, identity.sequentialId, stored}));
    const auto older = commons_->writeBackgroundTaskFileWithData("older batch", Date{100});
    const auto newer = commons_->writeBackgroundTaskFileWithData("the newer batch", Date{200});
    ASSERT_TRUE(older && newer);
    client_->sendEventsFileInBackground(*older, Date{50}, Date{100}, identity);
    client_->sendEventsFileInBackground(*newer, Date{100}, Date{200}, identity);
    const auto session = background();
    session->flush();
    session->flush();  // and a cancellation that the first one might have asked for
    const auto tasks = session->tasks;
    ASSERT_EQ(tasks.size(), 2u);
    ASSERT_EQ(session->allTasks().size(), 1u);
    EXPECT_FALSE(tasks[1]->completed);
    EXPECT_TRUE(tasks[1]->resumed);
    EXPECT_EQ(tasks[1]->body, "the newer batch");
    EXPECT_EQ(tasks[1]->request.valueForHTTPHeaderField("Content-Length"), "15");
    ASSERT_EQ(debugComments().size(), 1u) << "the cancellation is a transport error";
    EXPECT_NE(debugComments()[0].find("BG transmission Error Error Domain=NSURLErrorDomain Code=-999"),
              std::string::npos);

    session->respond(*tasks[1], 500, "down");
    EXPECT_EQ(defaults_->lastSuccessfulEventUploadDate(), Date::distantPast());
    EXPECT_EQ(repository_->eventsCount(), 4) << "the three events and the debug record";
    EXPECT_EQ(credentials_->sequentialId(), 0);

    EXPECT_TRUE(repository_->pendingBatch().has_value());
    client_->sendEventsFileInBackground(*newer, Date{100}, Date{200}, identity);
    session->respond(*session->tasks.back(), 200, R"({"message":"ok"})");
    EXPECT_FALSE(repository_->pendingBatch().has_value()) << "the accepted batch and its record went together";
    EXPECT_EQ(defaults_->lastSuccessfulEventUploadDate(), Date{200});
    const auto batteryLeft = [this] {
        std::vector<Date> left;
        for (const auto& e : repository_->fetchEventsPayloadTo(std::nullopt, 0)) {
            if (e.type != "Debug") left.push_back(e.trackedAtMs);
        }
        return left;
    };
    EXPECT_EQ(batteryLeft(), std::vector<Date>{Date{300}});
    EXPECT_EQ(credentials_->sequentialId(), 1);

    // A task journaled before batches carried their identity, or an earlier process that
    // left only "timestamp": that date is both ends, and the events up to it go.
    UrlRequest restored = makeEventBatchRequest(client_->baseURL(), std::nullopt, "ua", 5);
    restored.properties["timestamp"] = Date{350};
    session->respond(static_cast<FakeTask&>(*session->uploadTaskWithRequest(restored, "batch")), 200, "");
    EXPECT_EQ(defaults_->lastSuccessfulEventUploadDate(), Date{350});
    EXPECT_TRUE(batteryLeft().empty());

    main_->runUntilIdle();
    ASSERT_EQ(delegate_->calls.size(), 4u);
    EXPECT_EQ(delegate_->calls[1].error, (Error{"com.rovalis.error.server", 500, "down"}));
    EXPECT_EQ(delegate_->calls[2].from, Date{100});
    EXPECT_EQ(delegate_->calls[2].to, Date{200});
    EXPECT_FALSE(delegate_->calls[2].error);
    EXPECT_EQ(delegate_->calls[3].from, Date{350});
    EXPECT_EQ(delegate_->calls[3].to, Date{350});
}

TEST_F(APIClientTest, CompletionHandlerAndInvalidationBlockRunOnce) {
    int calls = 0;
    client_->registerCallback([&calls] { ++calls; }, "ignored");
    const auto finish = [this] { client_->didFinishEventsForBackgroundURLSession(*background()); };
    finish();
    EXPECT_EQ(calls, 0) << "queued for the main loop";
    main_->runUntilIdle();
    EXPECT_EQ(calls, 1);
    finish();
    main_->runUntilIdle();
    EXPECT_EQ(calls, 1) << "cleared after its call";

    // Invalidation calls its block once and forgets the session.
    const auto before = background();
    client_->invalidateAndCancelBackgroundSession([&calls] { calls += 10; });
    before->flush();
    client_->didBecomeInvalidWithError(*before, std::nullopt);  // a second report finds no block
    EXPECT_EQ(calls, 11);
    EXPECT_NE(client_->backgroundURLSession(), before);
    // With no session to invalidate (none has been needed yet), the block runs at once.
    client_->invalidateAndCancelForegroundSession([&calls] { calls += 100; });
    EXPECT_EQ(calls, 111);
}

// Over real sessions: an upload left pending by an earlier process is answered while the
// answer to a foreground upload is half in. Task identifiers start at 1 in each session, so
// both tasks are number 1; each outcome still carries its own body and nothing else.
TEST_F(APIClientTest, EachTaskKeepsItsOwnResponseBodyWhenAnswersInterleave) {
    std::promise<void> foregroundHalfSent, backgroundTold;
    const auto halfSent = foregroundHalfSent.get_future();
    const auto told = backgroundTold.get_future();
    test::RawServer foregroundServer([&](int fd, const std::string&) {
        test::RawServer::respond(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 17\r\n\r\nforeground");
        foregroundHalfSent.set_value();
        told.wait_for(test::RawServer::kWait);
        test::RawServer::respond(fd, " answer");
        return false;
    });
    test::RawServer backgroundServer([&](int fd, const std::string&) {
        halfSent.wait_for(test::RawServer::kWait);
        test::RawServer::respond(fd,
                                 "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 17\r\n\r\nbackground answer");
        return false;
    });
    foregroundServer.listen();
    backgroundServer.listen();
    const fs::path journals = dir_ / "BackgroundSessions";
    const auto batch = commons_->writeBackgroundTaskFileWithData("left batch", Date{100});
    ASSERT_TRUE(batch);
    UrlRequest left = makeEventBatchRequest(backgroundServer.baseURL(), std::nullopt, "ua", 10);
    left.properties["timestamp"] = Date{100};
    ASSERT_TRUE(BackgroundTaskJournal(journals, kRVLBackgroundSessionIdentifier)
                    .store({JournaledTask{1, left, *batch, clock_->now()}}));

    const auto observer = std::make_shared<test::UploadObserver>();
    std::promise<Error> foregroundFailure;  // outlives the client, which holds its callback
    const auto client = RVLAPIClient::create(
        foregroundServer.baseURL(), defaults_, defaults_, repository_, credentials_, credentials_, credentials_,
        debugEvents_, std::make_shared<CurlUrlSessionFactory>(journals, nullptr, main_, clock_), commons_,
        std::make_shared<SerialExecutor>("APIClientTest.main"), {});
    client->setSdkDelegate(observer);
    client->sendEvents("gzip-bytes", Date{1}, Date{2}, BatchIdentity{"B-1", 0}, [](const auto&) {},
                       [&](const Error& error) { foregroundFailure.set_value(error); });
    const auto backgroundOutcome = observer->waitForUploads(1);
    backgroundTold.set_value();
    ASSERT_EQ(backgroundOutcome.size(), 1u);
    ASSERT_TRUE(backgroundOutcome[0].error);
    EXPECT_EQ(backgroundOutcome[0].error->code, 500);
    EXPECT_EQ(backgroundOutcome[0].error->localizedDescription, "background answer");
    auto foregroundOutcome = foregroundFailure.get_future();
    ASSERT_EQ(foregroundOutcome.wait_for(test::RawServer::kWait), std::future_status::ready);
    const Error foregroundError = foregroundOutcome.get();
    EXPECT_EQ(foregroundError.code, 503);
    EXPECT_EQ(foregroundError.localizedDescription, "foreground answer");
}

TEST(RVLCommons, BackgroundFilesAreNamedByMillisecondsAndPrivate) {
    TempDir dir;
    const RVLCommons commons(dir / "Documents", demoHost(), "17.0");
    const fs::path folder = dir / "Documents" / "RovalisSDKBackgroundTasks";
    EXPECT_EQ(commons.backgroundTaskFilePathWithTimestamp(Date{-5}), folder / "0");
    const auto file = commons.writeBackgroundTaskFileWithData("first", Date{1700000000.1234});
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, folder / "1700000000123");
    EXPECT_EQ(test::fileMode(folder), 0700u);
    EXPECT_EQ(test::fileMode(*file), 0600u);
    EXPECT_EQ(RVLCommons::fileSizeFor(*file), 5u);
    commons.removeBackgroundTaskFolder();
    EXPECT_FALSE(RVLCommons::fileExistsAt(*file));

    test::writeFile(dir / "blocked", "x");  // a Documents path that is a file
    EXPECT_FALSE(RVLCommons(dir / "blocked", demoHost(), "17.0").writeBackgroundTaskFileWithData("data", Date{1}));
    EXPECT_EQ(commons.appInfo(), "Demo 1.2 (34)iOS 17.0") << "what tells an app update, a new build included";
}

}  // namespace
}  // namespace rovalis
