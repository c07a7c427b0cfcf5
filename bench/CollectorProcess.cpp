#include "CollectorProcess.h"

#include <curl/curl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace rovalis::bench {

CollectorProcess::CollectorProcess(const std::filesystem::path& database) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* chosen = std::getenv("ROVALIS_COLLECTOR");
    std::string program = chosen != nullptr && *chosen != '\0' ? chosen : ROVALIS_COLLECTOR_PROGRAM;
    std::vector<std::string> arguments = {program, "--port=0"};
    if (!database.empty()) arguments.push_back("--db=" + database.string());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    output_ = ::fdopen(out[0], "r");
    char line[256] = {};
    if (output_ == nullptr || std::fgets(line, sizeof line, output_) == nullptr) {
        throw std::runtime_error("the collector did not start");
    }
    const std::string text = line;
    const auto at = text.find("http://");
    if (at == std::string::npos) throw std::runtime_error("unexpected collector output: " + text);
    baseURL_ = text.substr(at, text.find_last_not_of("\r\n") + 1 - at);
    port_ = std::stoi(baseURL_.substr(baseURL_.rfind(':') + 1));
}

CollectorProcess::~CollectorProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    if (output_ != nullptr) std::fclose(output_);
}

std::int64_t CollectorProcess::statistic(const std::string& name) const {
    httplib::Client client("127.0.0.1", port_);
    const auto answer = client.Get("/api/stats");
    if (!answer || answer->status != 200) throw std::runtime_error("no stats from the collector");
    return nlohmann::json::parse(answer->body).at(name).get<std::int64_t>();
}

double CollectorProcess::cpuSeconds() const {
    // /proc/PID/stat: the command is in parentheses; utime and stime are the 12th and 13th
    // fields after it, in clock ticks.
    std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12) user = std::stoull(field);
        if (i == 13) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

RawUploader::RawUploader(const std::string& baseURL, const std::string& deviceId) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("libcurl could not start");
    curl_ = curl;
    const std::string agent = "{\"app_name\":\"Bench\", \"operating_system\":\"ios\", \"os_version\":\"iOS 17.0\", "
                              "\"sdk_version\":\"0.1.0\", \"handset\":\"x86_64\", \"sdk_build_number\":\"1\", "
                              "\"device_id\":\"" + deviceId + "\", \"app_id\":\"com.example.bench\", "
                              "\"app_version\":\"1.0\", \"app_build_number\":\"1\"}";
    curl_slist* headers = nullptr;
    for (const std::string& header :
         {std::string("Content-Type: application/octet-stream"), std::string("X-Content-Encoding: gzip"),
          std::string("Accept: application/json"), "User-Agent: " + agent, std::string("Accept-Language: en"),
          std::string("Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyIjoiYmVuY2gifQ.c2ln"),
          std::string("Expect:")}) {
        headers = curl_slist_append(headers, header.c_str());
    }
    headers_ = headers;
    const std::string url = baseURL + "api/event_batches";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
}

RawUploader::~RawUploader() {
    curl_easy_cleanup(static_cast<CURL*>(curl_));
    curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

long RawUploader::post(const std::string& gzipBody) {
    CURL* curl = static_cast<CURL*>(curl_);
    answer_.clear();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, gzipBody.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(gzipBody.size()));
    if (curl_easy_perform(curl) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace rovalis::bench
