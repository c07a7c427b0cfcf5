#include "upload/RVLAPIClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/DebugEventsManager.h"
#include "core/UserDefaultsManager.h"
#include "events/EventRepository.h"
#include "platform/linux/FileKeychain.h"
#include "support/TestSupport.h"
#include "upload/CredentialsManager.h"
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

constexpr auto kWait = std::chrono::seconds(20);
const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.secret-signature";

// ---------------------------------------------------------------------------------------
// An in-memory URL session: records each task's request and body, and lets the test end a
// task with a response or a transport error. Delegate calls run on the session's own
// thread; the test's calls wait for them.

class FakeSession;

class FakeTask final : public UrlSessionTask {
public:
    FakeTask(FakeSession& session, std::uint64_t id, UrlRequest request, std::string body)
        : session_(session), id_(id), request_(std::move(request)), body(std::move(body)) {}

    std::uint64_t taskIdentifier() const override { return id_; }
    const UrlRequest& originalRequest() const override { return request_; }
    long statusCode() const override { return status.load(); }
    void resume() override { resumed = true; }
    void cancel() override;

    FakeSession& session_;
    const std::uint64_t id_;
    const UrlRequest request_;
    const std::string body;
    std::atomic<long> status{0};
    std::atomic<bool> resumed{false};
    std::atomic<bool> completed{false};
    std::optional<Error> endedWith;  // written on the session's thread
};

class FakeSession final : public UrlSession {
public:
    FakeSession(UrlSessionConfiguration configuration, std::weak_ptr<UrlSessionDelegate> delegate)
        : configuration_(std::move(configuration)), delegate_(std::move(delegate)) {}

    const UrlSessionConfiguration& configuration() const override { return configuration_; }

    std::shared_ptr<UrlSessionTask> uploadTaskWithRequest(const UrlRequest& request, std::string body) override {
        return add(request, std::move(body));
    }
    std::shared_ptr<UrlSessionTask> uploadTaskWithRequestFromFile(const UrlRequest& request,
                                                                  const fs::path& file) override {
        return add(request, test::readFile(file));
    }
    std::vector<std::shared_ptr<UrlSessionTask>> allTasks() override {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<UrlSessionTask>> pending;
        for (const auto& task : tasks_) {
            if (!task->completed) pending.push_back(task);
        }
        return pending;
    }
    void invalidateAndCancel() override {
        for (const auto& task : allTasks()) task->cancel();
        queue_.async([this] {
            if (auto delegate = delegate_.lock()) delegate->didBecomeInvalidWithError(*this, std::nullopt);
        });
    }

    // Delivers the body and the completion, and returns when the delegate is done.
    void respond(FakeTask& task, long status, const std::string& body) {
        queue_.sync([&] { complete(task, status, body, std::nullopt); });
    }
    void fail(FakeTask& task, const Error& error) {
        queue_.sync([&] { complete(task, 0, "", error); });
    }
    void finishEvents() {
        queue_.sync([&] {
            if (auto delegate = delegate_.lock()) delegate->didFinishEventsForBackgroundURLSession(*this);
        });
    }
    // Waits until every delegate call queued so far has run.
    void drain() {
        queue_.sync([] {});
    }
    void cancelLater(FakeTask& task) {
        queue_.async([this, &task] {
            complete(task, 0, "", Error{NSURLErrorDomain, URLError::cancelled, "cancelled"});
        });
    }

    std::vector<std::shared_ptr<FakeTask>> tasks() const {
        std::lock_guard lock(mutex_);
        return tasks_;
    }
    FakeTask& lastTask() const {
        std::lock_guard lock(mutex_);
        return *tasks_.back();
    }

private:
    std::shared_ptr<UrlSessionTask> add(const UrlRequest& request, std::string body) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::make_shared<FakeTask>(*this, tasks_.size() + 1, request, std::move(body)));
        return tasks_.back();
    }
    void complete(FakeTask& task, long status, const std::string& body, const std::optional<Error>& error) {
        if (task.completed.exchange(true)) return;
        task.status = status;
        task.endedWith = error;
        auto delegate = delegate_.lock();
        if (!delegate) return;
        if (!body.empty()) {
            // In two parts, as a body arrives from the network.
            const std::size_t half = body.size() / 2;
            delegate->didReceiveData(*this, task, std::string_view(body).substr(0, half));
            delegate->didReceiveData(*this, task, std::string_view(body).substr(half));
        }
        delegate->didCompleteWithError(*this, task, error);
    }

    const UrlSessionConfiguration configuration_;
    const std::weak_ptr<UrlSessionDelegate> delegate_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeTask>> tasks_;
    SerialExecutor queue_{"fake-url-session"};
};

void FakeTask::cancel() { session_.cancelLater(*this); }

class FakeSessionFactory final : public UrlSessionFactory {
public:
    std::shared_ptr<UrlSession> makeSession(const UrlSessionConfiguration& configuration,
                                            std::weak_ptr<UrlSessionDelegate> delegate) override {
        std::lock_guard lock(mutex_);
        sessions_.push_back(std::make_shared<FakeSession>(configuration, std::move(delegate)));
        return sessions_.back();
    }
    std::vector<std::shared_ptr<FakeSession>> sessions() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeSession>> sessions_;
};

class UploadDelegate final : public RovalisDelegate, public RovalisDataUploadDelegate {
public:
    void trackingStatusChanged(bool) override {}
    void locationAuthorizationStatusDidChange(std::int32_t, bool) override {}
    void dataUploadWithTrackedFrom(Date from, Date to, const std::optional<Error>& error) override {
        calls.push_back({from, to, error});
    }
    struct Call {
        Date from, to;
        std::optional<Error> error;
    };
    std::vector<Call> calls;  // only touched on the main loop and by the test between runs
};

class PlainDelegate final : public RovalisDelegate {
public:
    void trackingStatusChanged(bool) override {}
    void locationAuthorizationStatusDidChange(std::int32_t, bool) override {}
};

// What a foreground upload's callbacks reported.
struct Outcome {
    bool succeeded = false;
    std::optional<nlohmann::json> message;
    std::optional<Error> error;
};

HostInfo demoHost() {
    HostInfo host;
    host.displayName = "Demo";
    host.version = "1.2";
    host.build = "34";
    host.identifier = "org.example.demo";
    return host;
}

class APIClientTest : public ::testing::Test {
protected:
    APIClientTest() {
        credentials_->setAccessToken(kToken);
        debugEvents_->start();
        client_ = makeClient({});
        client_->setSdkDelegate(delegate_);
    }

    // A delegate call still running holds the client; once it is done the client and its
    // collaborators go on this thread, never on a session's own thread.
    ~APIClientTest() override {
        for (const auto& s : factory_->sessions()) s->drain();
    }

    std::shared_ptr<RVLAPIClient> makeClient(RVLAPIClient::Options options) {
        return RVLAPIClient::create("http://127.0.0.1:8080/", defaults_, defaults_, repository_, credentials_,
                                    credentials_, credentials_, debugEvents_, factory_, commons_, main_, options);
    }

    // Starts a foreground upload and returns the outcome once the test has ended its task.
    std::future<Outcome> upload(const std::string& data, Date from, Date to) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        client_->sendEvents(
            data, from, to,
            [promise](const std::optional<nlohmann::json>& message) { promise->set_value({true, message, {}}); },
            [promise](const Error& error) { promise->set_value({false, {}, error}); });
        return promise->get_future();
    }

    static Outcome await(std::future<Outcome>& future) {
        EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
        return future.get();
    }

    std::shared_ptr<FakeSession> foreground() const { return session(false); }
    std::shared_ptr<FakeSession> background() const { return session(true); }
    std::shared_ptr<FakeSession> session(bool background) const {
        std::shared_ptr<FakeSession> latest;
        for (const auto& s : factory_->sessions()) {
            if (s->configuration().isBackground() == background) latest = s;
        }
        return latest;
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

// ---------------------------------------------------------------------------------------

TEST(RVLAPIClientRequest, PostsToEventBatchesWithHeadersInOrder) {
    const Headers expected = {
        {"Content-Type", "application/octet-stream"}, {"X-Content-Encoding", "gzip"},
        {"Accept", "application/json"},              {"User-Agent", "{\"app_name\":\"A\"}"},
        {"Accept-Language", "en"},                    {"Authorization", "Bearer tok.en"},
        {"Content-Length", "4294967296"},
    };
    const struct {
        std::string base, url;
    } bases[] = {
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/api/event_batches"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/event_batches"},
        {"https://collect.example/v1", "https://collect.example/v1/api/event_batches"},
        {"https://collect.example/v1/?x=1", "https://collect.example/v1/api/event_batches"},
    };
    for (const auto& base : bases) {
        const UrlRequest request =
            makeEventBatchRequest(base.base, std::string("tok.en"), "{\"app_name\":\"A\"}", 4294967296ULL);
        EXPECT_EQ(request.url, base.url) << base.base;
        EXPECT_EQ(request.httpMethod, "POST");
        EXPECT_EQ(request.headers, expected);
    }

    // Without a token the request carries no credentials at all; a token or user agent
    // holding a line break cannot start a header of its own.
    const UrlRequest bare = makeEventBatchRequest("http://127.0.0.1:8080/", std::nullopt, "ua", 0);
    EXPECT_FALSE(bare.valueForHTTPHeaderField("authorization"));
    EXPECT_EQ(bare.valueForHTTPHeaderField("content-length"), "0");
    const UrlRequest evil =
        makeEventBatchRequest("http://127.0.0.1:8080/", std::string("t\r\nX-Evil: 1"), "u\na\x7f", 1);
    EXPECT_EQ(evil.valueForHTTPHeaderField("Authorization"), "Bearer t  X-Evil: 1");
    EXPECT_EQ(evil.valueForHTTPHeaderField("User-Agent"), "u a ");
}

TEST(RVLAPIClientRequest, HeaderFieldsMatchWithoutCaseAndSetReplacesEveryCopy) {
    UrlRequest request;
    request.headers = {{"Authorization", "old"}, {"Accept", "x"}, {"authorization", "older"}};
    EXPECT_EQ(request.valueForHTTPHeaderField("AUTHORIZATION"), "old");
    request.setValueForHTTPHeaderField("new", "authorization");
    EXPECT_EQ(request.headers, (Headers{{"Authorization", "new"}, {"Accept", "x"}}));
    request.setValueForHTTPHeaderField("v", "User-Agent");
    EXPECT_EQ(request.headers.back(), (std::pair<std::string, std::string>{"User-Agent", "v"}));
}

TEST(RVLAPIClientUserAgent, ExactTextDefaultsAndAsciiFilter) {
    UserAgentValues values{"Demo", "17.0", "1.0.0", "x86_64", "7", "DEV-ID", "org.example.demo", "1.2", "34"};
    EXPECT_EQ(makeUserAgent(values),
              "{\"app_name\":\"Demo\", \"operating_system\":\"ios\", \"os_version\":\"iOS 17.0\", "
              "\"sdk_version\":\"1.0.0\", \"handset\":\"x86_64\", \"sdk_build_number\":\"7\", "
              "\"device_id\":\"DEV-ID\", \"app_id\":\"org.example.demo\", \"app_version\":\"1.2\", "
              "\"app_build_number\":\"34\"}");

    const UserAgentValues missing{"", "", "", "", "", "", std::nullopt, "", ""};
    EXPECT_EQ(makeUserAgent(missing),
              "{\"app_name\":\"Rovalis SDK\", \"operating_system\":\"ios\", \"os_version\":\"iOS (null)\", "
              "\"sdk_version\":\"(null)\", \"handset\":\"(null)\", \"sdk_build_number\":\"(null)\", "
              "\"device_id\":\"(null)\", \"app_id\":\"(null)\", \"app_version\":\"(null)\", "
              "\"app_build_number\":\"(null)\"}");

    const struct {
        std::string displayName, appName;
    } names[] = {
        {"D\xC3\xA9mo Caf\xC3\xA9 \xC3\x84rger", "Demo Cafe Arger"},  // accents dropped
        {"Stra\xC3\x9F" "e \xE2\x82\xAC", "Strasse EUR"},               // multi-letter forms
        {"\xE6\x97\xA5\xE6\x9C\xAC", "??"},                             // no transliteration
        {"a\xFF" "b\xC3", "a?b?"},                                      // not UTF-8
        {"Evil\r\nX-Injected: 1", "Evil  X-Injected: 1"},               // no header of its own
    };
    for (const auto& name : names) {
        values.displayName = name.displayName;
        const std::string agent = makeUserAgent(values);
        EXPECT_EQ(agent.substr(0, agent.find("\", ")), "{\"app_name\":\"" + name.appName) << name.displayName;
        for (unsigned char c : agent) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << name.displayName;
    }
}

TEST_F(APIClientTest, ClientRequestCarriesTheStoredTokenAndTheHostsUserAgent) {
    const std::string deviceId = credentials_->deviceId();
    const std::string agent = client_->userAgent();
    EXPECT_EQ(agent, "{\"app_name\":\"Demo\", \"operating_system\":\"ios\", \"os_version\":\"iOS 17.0\", "
                     "\"sdk_version\":\"" ROVALIS_SDK_VERSION "\", \"handset\":\"" +
                         RVL_DeviceUtil::hardwareString() +
                         "\", \"sdk_build_number\":\"" ROVALIS_SDK_BUILD "\", \"device_id\":\"" + deviceId +
                         "\", \"app_id\":\"org.example.demo\", \"app_version\":\"1.2\", "
                         "\"app_build_number\":\"34\"}");
    const UrlRequest request = client_->requestWithContentLength(17);
    EXPECT_EQ(request.url, "http://127.0.0.1:8080/api/event_batches");
    EXPECT_EQ(request.valueForHTTPHeaderField("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(request.valueForHTTPHeaderField("User-Agent"), agent);
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), "17");

    EXPECT_TRUE(client_->canSendEvents());
    credentials_->setAccessToken(std::nullopt);
    EXPECT_FALSE(client_->canSendEvents());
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string batchBefore = credentials_->batchId();
        const std::int64_t sequentialBefore = credentials_->sequentialId();
        auto outcome = upload("gzip-bytes", Date{1000.5}, Date{2000.25});
        FakeTask& task = foreground()->lastTask();
        EXPECT_TRUE(task.resumed);
        EXPECT_EQ(task.body, "gzip-bytes");
        EXPECT_EQ(task.originalRequest().valueForHTTPHeaderField("Content-Length"), "10");
        EXPECT_EQ(task.originalRequest().properties.at("timestampFrom"), Date{1000.5});
        EXPECT_EQ(task.originalRequest().properties.at("timestamp"), Date{2000.25});

        foreground()->respond(task, c.status, c.body);
        const Outcome result = await(outcome);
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
    EXPECT_TRUE(debugComments().empty());
}

TEST_F(APIClientTest, HugeBodyIsCutWhileItArrives) {
    auto outcome = upload("z", Date{1}, Date{2});
    foreground()->respond(foreground()->lastTask(), 503, std::string(200 * 1024, 'x'));
    const Outcome result = await(outcome);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->localizedDescription, std::string(64 * 1024, 'x'));
}

TEST_F(APIClientTest, TransportErrorIsLoggedAndTheDelegateToldOnTheMainLoop) {
    test::ConsoleCapture console;
    const std::string batchBefore = credentials_->batchId();
    const Error refused{NSURLErrorDomain, URLError::cannotConnectToHost, "Could not connect to the server."};

    auto outcome = upload("data", Date{1700000000.0}, Date{1700000060.5});
    foreground()->fail(foreground()->lastTask(), refused);
    const Outcome result = await(outcome);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.error, refused);
    EXPECT_EQ(credentials_->batchId(), batchBefore);
    EXPECT_EQ(credentials_->sequentialId(), 0);

    EXPECT_EQ(debugComments(),
              std::vector<std::string>{"FG transmission Error Error Domain=NSURLErrorDomain Code=-1004 \"Could not "
                                       "connect to the server.\" from:2023-11-14 22:13:20 +0000 to:2023-11-14 "
                                       "22:14:20 +0000"});

    // The host hears of it on the main loop only.
    EXPECT_TRUE(delegate_->calls.empty());
    main_->runUntilIdle();
    ASSERT_EQ(delegate_->calls.size(), 1u);
    EXPECT_EQ(delegate_->calls[0].from, Date{1700000000.0});
    EXPECT_EQ(delegate_->calls[0].to, Date{1700000060.5});
    EXPECT_EQ(delegate_->calls[0].error, refused);

    // A success reaches it with no error.
    outcome = upload("data", Date{10}, Date{20});
    foreground()->respond(foreground()->lastTask(), 200, "{}");
    EXPECT_TRUE(await(outcome).succeeded);
    main_->runUntilIdle();
    ASSERT_EQ(delegate_->calls.size(), 2u);
    EXPECT_EQ(delegate_->calls[1].from, Date{10});
    EXPECT_FALSE(delegate_->calls[1].error);

    for (const auto& line : console.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    for (const auto& event : repository_->fetchEventsPayloadTo(std::nullopt, 0)) {
        EXPECT_EQ(event.payload.find("secret-signature"), std::string::npos);
    }
}

TEST_F(APIClientTest, DelegateWithoutTheUploadCallbackOrGoneIsNotCalled) {
    auto plain = std::make_shared<PlainDelegate>();
    client_->setSdkDelegate(plain);
    auto outcome = upload("data", Date{1}, Date{2});
    foreground()->respond(foreground()->lastTask(), 500, "");
    await(outcome);
    main_->runUntilIdle();
    EXPECT_TRUE(delegate_->calls.empty());

    // A delegate that has gone by the time the main loop runs is not called either.
    auto gone = std::make_shared<UploadDelegate>();
    client_->setSdkDelegate(gone);
    outcome = upload("data", Date{1}, Date{2});
    foreground()->respond(foreground()->lastTask(), 500, "");
    await(outcome);
    std::weak_ptr<UploadDelegate> watch = gone;
    gone.reset();
    main_->runUntilIdle();
    EXPECT_TRUE(watch.expired());
}

TEST_F(APIClientTest, SessionsFollowTheWifiOnlyChoice) {
    // The background session exists from the start, with its fixed configuration.
    ASSERT_EQ(factory_->sessions().size(), 1u);
    const auto& bg = background()->configuration();
    EXPECT_EQ(bg.identifier, "com.rovalis.rovalisBackgroundSessionIdentifier");
    EXPECT_TRUE(bg.discretionary);
    EXPECT_TRUE(bg.sessionSendsLaunchEvents);
    EXPECT_TRUE(bg.allowsCellularAccess);

    auto first = upload("a", Date{1}, Date{2});
    const auto firstSession = foreground();
    EXPECT_TRUE(firstSession->configuration().allowsCellularAccess);
    EXPECT_EQ(firstSession->configuration().timeoutIntervalForRequest, 60.0);
    firstSession->respond(firstSession->lastTask(), 200, "");
    await(first);
    EXPECT_EQ(client_->foregroundURLSession(), firstSession);

    defaults_->setWifiOnlyDataTransfer(true);
    auto second = upload("b", Date{1}, Date{2});
    const auto secondSession = foreground();
    EXPECT_NE(secondSession, firstSession);
    EXPECT_FALSE(secondSession->configuration().allowsCellularAccess);
    EXPECT_EQ(secondSession->lastTask().body, "b");
    secondSession->respond(secondSession->lastTask(), 200, "");
    await(second);
    EXPECT_FALSE(client_->backgroundURLSession()->configuration().allowsCellularAccess);
    EXPECT_EQ(factory_->sessions().size(), 4u);

    // Tests may shorten the foreground time-out.
    RVLAPIClient::Options options;
    options.foregroundTimeoutIntervalForRequest = 2.5;
    EXPECT_EQ(makeClient(options)->foregroundURLSession()->configuration().timeoutIntervalForRequest, 2.5);
}

TEST_F(APIClientTest, NewBackgroundUploadCancelsTheEarlierPendingOne) {
    const auto older = commons_->writeBackgroundTaskFileWithData("older batch", Date{100});
    const auto newer = commons_->writeBackgroundTaskFileWithData("the newer batch", Date{200});
    ASSERT_TRUE(older && newer);

    client_->sendEventsFileInBackground(*older, Date{50}, Date{100});
    client_->sendEventsFileInBackground(*newer, Date{150}, Date{200});
    const auto session = background();
    // The cancellation's completion, and anything it queued in turn, has been delivered.
    session->drain();
    session->drain();

    const auto tasks = session->tasks();
    ASSERT_EQ(tasks.size(), 2u);
    ASSERT_TRUE(tasks[0]->endedWith);
    EXPECT_EQ(tasks[0]->endedWith->code, URLError::cancelled);
    const auto pending = session->allTasks();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].get(), tasks[1].get());
    EXPECT_TRUE(tasks[1]->resumed);
    EXPECT_EQ(tasks[1]->body, "the newer batch");
    EXPECT_EQ(tasks[1]->originalRequest().valueForHTTPHeaderField("Content-Length"), "15");
    EXPECT_EQ(tasks[1]->originalRequest().properties.at("timestamp"), Date{200});
    EXPECT_EQ(debugComments().size(), 1u);  // the cancellation is a transport error
}

TEST_F(APIClientTest, BackgroundSuccessStoresTheDateAndDeletesUpToIt) {
    for (double t : {100.0, 200.0, 300.0}) repository_->insertBatteryEventWithTrackedAtMs(Date{t}, true, 0.5f);
    const auto file = commons_->writeBackgroundTaskFileWithData("batch", Date{200});
    ASSERT_TRUE(file);
    const std::string batchBefore = credentials_->batchId();

    client_->sendEventsFileInBackground(*file, Date{100}, Date{200});
    background()->respond(background()->lastTask(), 200, R"({"message":"ok"})");

    EXPECT_EQ(defaults_->lastSuccessfulEventUploadDate(), Date{200});
    const auto left = repository_->fetchEventsPayloadTo(std::nullopt, 0);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].trackedAtMs, Date{300});
    EXPECT_NE(credentials_->batchId(), batchBefore);
    EXPECT_EQ(credentials_->sequentialId(), 1);
    main_->runUntilIdle();
    ASSERT_EQ(delegate_->calls.size(), 1u);
    EXPECT_EQ(delegate_->calls[0].from, Date{100});
    EXPECT_FALSE(delegate_->calls[0].error);
}

TEST_F(APIClientTest, TaskLeftByAnEarlierProcessIsHandledWithItsOwnDates) {
    // Only "timestamp" travelled with it: the delegate hears that date as both ends.
    repository_->insertBatteryEventWithTrackedAtMs(Date{100}, true, 0.5f);
    UrlRequest restored = makeEventBatchRequest(client_->baseURL(), std::nullopt, "ua", 5);
    restored.properties["timestamp"] = Date{150};
    const auto task = background()->uploadTaskWithRequest(restored, "batch");
    background()->respond(static_cast<FakeTask&>(*task), 200, "");

    EXPECT_EQ(defaults_->lastSuccessfulEventUploadDate(), Date{150});
    EXPECT_EQ(repository_->eventsCount(), 0);
    main_->runUntilIdle();
    ASSERT_EQ(delegate_->calls.size(), 1u);
    EXPECT_EQ(delegate_->calls[0].from, Date{150});
    EXPECT_EQ(delegate_->calls[0].to, Date{150});
}

TEST_F(APIClientTest, BackgroundFailureDeletesNothing) {
    for (double t : {100.0, 200.0}) repository_->insertBatteryEventWithTrackedAtMs(Date{t}, true, 0.5f);
    const auto file = commons_->writeBackgroundTaskFileWithData("batch", Date{200});
    ASSERT_TRUE(file);

    client_->sendEventsFileInBackground(*file, Date{100}, Date{200});
    background()->respond(background()->lastTask(), 500, "down");

    EXPECT_EQ(defaults_->lastSuccessfulEventUploadDate(), Date::distantPast());
    EXPECT_EQ(repository_->eventsCount(), 2);
    EXPECT_EQ(credentials_->sequentialId(), 0);
    EXPECT_TRUE(background()->allTasks().empty());
    main_->runUntilIdle();
    ASSERT_EQ(delegate_->calls.size(), 1u);
    EXPECT_EQ(delegate_->calls[0].error, (Error{"com.rovalis.error.server", 500, "down"}));
}

TEST_F(APIClientTest, CompletionHandlerRunsOnceOnTheMainLoop) {
    int calls = 0;
    client_->registerCallback([&calls] { ++calls; }, "ignored");
    background()->finishEvents();
    EXPECT_EQ(calls, 0);  // queued for the main loop
    main_->runUntilIdle();
    EXPECT_EQ(calls, 1);
    background()->finishEvents();
    main_->runUntilIdle();
    EXPECT_EQ(calls, 1);  // cleared after its call

    // A foreground session has no identifier and never calls it.
    client_->registerCallback([&calls] { ++calls; }, "again");
    client_->foregroundURLSession();
    foreground()->finishEvents();
    main_->runUntilIdle();
    EXPECT_EQ(calls, 1);
}

TEST_F(APIClientTest, InvalidationCallsTheBlockOnceAndForgetsTheSession) {
    const auto before = client_->backgroundURLSession();
    std::promise<void> invalidated;
    int blockCalls = 0;
    client_->invalidateAndCancelBackgroundSession([&] {
        ++blockCalls;
        invalidated.set_value();
    });
    ASSERT_EQ(invalidated.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(blockCalls, 1);
    EXPECT_NE(client_->backgroundURLSession(), before);

    // Without a foreground session there is nothing to invalidate.
    bool called = false;
    client_->invalidateAndCancelForegroundSession([&] { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(session(false), nullptr);
}

TEST_F(APIClientTest, RestoredTaskGetsTheCurrentCredentials) {
    UrlRequest restored = makeEventBatchRequest(client_->baseURL(), std::nullopt, "stale agent", 5);
    client_->willResendRestoredTask(*background(), restored);
    EXPECT_EQ(restored.valueForHTTPHeaderField("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(restored.valueForHTTPHeaderField("User-Agent"), client_->userAgent());

    credentials_->setAccessToken(std::nullopt);
    UrlRequest withoutToken = makeEventBatchRequest(client_->baseURL(), std::nullopt, "ua", 5);
    client_->willResendRestoredTask(*background(), withoutToken);
    EXPECT_FALSE(withoutToken.valueForHTTPHeaderField("Authorization"));
}

// ---------------------------------------------------------------------------------------

TEST(RVLCommons, BackgroundFilesAreNamedByMillisecondsAndPrivate) {
    TempDir dir;
    const RVLCommons commons(dir / "Documents", demoHost(), "17.0");
    const fs::path folder = dir / "Documents" / "RovalisSDKBackgroundTasks";
    EXPECT_EQ(commons.backgroundTasksFolder(), folder);
    EXPECT_EQ(commons.backgroundTaskFilePathWithTimestamp(Date{1700000000.1234}), folder / "1700000000123");
    EXPECT_EQ(commons.backgroundTaskFilePathWithTimestamp(Date{-5}), folder / "0");

    commons.removeBackgroundTaskFolder();  // nothing there yet: no complaint
    const auto first = commons.writeBackgroundTaskFileWithData("first", Date{1700000000.1234});
    ASSERT_TRUE(first);
    EXPECT_EQ(test::fileMode(folder), 0700u);
    EXPECT_EQ(test::fileMode(*first), 0600u);
    EXPECT_EQ(RVLCommons::fileSizeFor(*first), 5u);

    commons.removeBackgroundTaskFolder();
    EXPECT_FALSE(RVLCommons::fileExistsAt(*first));
    const auto second = commons.writeBackgroundTaskFileWithData("second", Date{1700000001});
    ASSERT_TRUE(second);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    EXPECT_EQ(files, std::vector<fs::path>{folder / "1700000001000"});
    EXPECT_EQ(test::readFile(*second), "second");
    EXPECT_EQ(RVLCommons::fileSizeFor(dir / "missing"), 0u);

    // A Documents path that is a file: no folder, no batch file.
    test::writeFile(dir / "blocked", "x");
    const RVLCommons blocked(dir / "blocked", demoHost(), "17.0");
    test::ConsoleCapture console;
    EXPECT_FALSE(blocked.writeBackgroundTaskFileWithData("data", Date{1}));
}

TEST(RVLCommons, WriteDataLogsTheOutcome) {
    TempDir dir;
    test::ConsoleCapture console;
    const RVLCommons commons(dir / "Documents", demoHost(), "17.0");
    EXPECT_TRUE(commons.writeData("report", "diagnostics.json"));
    EXPECT_TRUE(console.contains("Data was successfully written to the file: " +
                                 (dir / "Documents" / "diagnostics.json").string()));
    EXPECT_EQ(test::readFile(dir / "Documents" / "diagnostics.json"), "report");
    EXPECT_EQ(test::fileMode(dir / "Documents" / "diagnostics.json"), 0600u);

    EXPECT_FALSE(commons.writeData("report", "diagnostics.json/child"));
    EXPECT_TRUE(console.contains("Failed to write data to the file."));
}

TEST(RVLCommons, VersionsAndAppInfo) {
    const RVLCommons commons("/nonexistent", demoHost(), "17.0");
    EXPECT_EQ(commons.appVersion(), "Demo 1.2 (34)");
    EXPECT_EQ(commons.iOSVersion(), "iOS 17.0");
    EXPECT_EQ(commons.appInfo(), "Demo 1.2 (34)iOS 17.0");
    const std::string uuid = RVLCommons::getUUID();
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos);
    EXPECT_NE(uuid, RVLCommons::getUUID());
}

}  // namespace
}  // namespace rovalis
