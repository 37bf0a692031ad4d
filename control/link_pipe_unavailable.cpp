// The link pipe's server where the platform has no pipe yet: nothing is served, and a stop is
// all there is to wait for.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "control/link_pipe.hpp"
#include "runtime/log.hpp"

namespace wendrel {

struct LinkPipeServer::Impl {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
};

LinkPipeServer::LinkPipeServer(NoticeSender, LinkPipeSettings) : impl_(std::make_unique<Impl>()) {}

LinkPipeServer::~LinkPipeServer() = default;

void LinkPipeServer::run() {
  log::warn(log::logger(kLinkPipeLogTarget), "the link pipe is not available in this build", {});
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [this] { return impl_->stopping; });
}

void LinkPipeServer::stop() {
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
}

void serve_link_pipe(NoticeSender notices) {
  LinkPipeServer server(std::move(notices), LinkPipeSettings{});
  server.run();
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace wendrel
