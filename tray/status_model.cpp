// Stand-in until the status readers land.
#include "tray/status_model.hpp"

namespace wendrel::tray {

std::vector<StatusModel> read_link_statuses(const std::filesystem::path&) {
  return {};
}

StatusModel load_model(const std::filesystem::path&) {
  StatusModel model;
  model.state = TrayState::NotEnrolled;
  return model;
}

}  // namespace wendrel::tray
