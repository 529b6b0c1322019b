// halvornd in the benchmark's own process, serving a temporary folder, with
// the client's channel and device open on it. The sim backend does the work,
// so nothing of the kernel is measured.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "driver/channel_unix.h"
#include "driver/driver_device.h"
#include "halvorn/wire/server.h"

namespace kestrun::bench {

inline std::filesystem::path newFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrun-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

class Served {
  public:
    explicit Served(driver::EventReads reads = driver::EventReads::Ahead)
        : channel_(dir_, std::chrono::seconds(10), std::chrono::seconds(1), reads) {
        halvorn::ServerConfig config;
        config.deviceDir = dir_;
        server_ = std::make_unique<halvorn::Server>(
            config, std::make_unique<halvorn::SimBackend>(), [this](std::string_view line) {
                if (line.find("dropping records") != std::string_view::npos) ++drops_;
            });
        serving_ = server_->start().ok();
        device_.open();
    }
    ~Served() {
        device_.close();
        server_->stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    bool ready() { return serving_ && device_.isOpen(); }
    driver::DriverDevice& device() { return device_; }
    // The daemon's side, for simulated connections.
    halvorn::Device& daemon() { return server_->device(); }
    // Times an event queue overflowed and the daemon began dropping records.
    int drops() const { return drops_.load(); }

  private:
    std::filesystem::path dir_ = newFolder();
    std::unique_ptr<halvorn::Server> server_;
    bool serving_ = false;
    std::atomic<int> drops_{0};
    driver::UnixDeviceChannel channel_;
    driver::DriverDevice device_{channel_};
};

}  // namespace kestrun::bench
