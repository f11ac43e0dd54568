// A small program on the GTK backend for the top-frame rules test: one window "main" whose
// top frame keeps to the hosts named on the command line, started on the address given.
// Every navigation offered to the window's navigation filter is reported on standard
// output as "navigation <address>"; the filter lets the pages of the hosts through and
// refuses every other.
//
// usage: window_probe <start address> <scheme>://<host>...
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "fw/app.hpp"
#include "fw/gtk.hpp"

namespace {

bool on_hosts(const std::vector<fw::PageHost>& hosts, const fw::Url& address) {
  for (const fw::PageHost& page : hosts)
    if (address.scheme() == page.scheme && address.host() == page.host) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: window_probe <start address> <scheme>://<host>..." << std::endl;
    return 2;
  }
  auto start = fw::Url::parse(argv[1]);
  if (!start) {
    std::cerr << "window probe: " << start.error() << std::endl;
    return 2;
  }
  std::vector<fw::PageHost> hosts;
  for (int i = 2; i < argc; ++i) {
    const std::string host = argv[i];
    const auto split = host.find("://");
    if (split == std::string::npos) {
      std::cerr << "window probe: `" << host << "` is not <scheme>://<host>" << std::endl;
      return 2;
    }
    hosts.push_back({host.substr(0, split), host.substr(split + 3)});
  }

  fw::app_context context;
  context.config.product_name = "window probe";
  context.config.identifier = "com.quorvel.desktop.window-probe";

  auto built = fw::Builder(fw::gtk::make_backend())
                   .setup([start = *start, hosts](fw::App& app) -> fw::Result<> {
                     fw::WindowSettings settings;
                     settings.label = "main";
                     settings.start = start;
                     settings.top_frame_hosts = hosts;
                     settings.on_navigation = [hosts](const fw::Url& target) {
                       std::cout << "navigation " << target.str() << std::endl;
                       return on_hosts(hosts, target);
                     };
                     settings.title = "window probe";
                     settings.inner_size = {800, 600};
                     return app.handle().create_window(std::move(settings));
                   })
                   .build(std::move(context));
  if (!built) {
    std::cerr << "window probe: " << built.error() << std::endl;
    return 1;
  }
  const int code = built->run();
  std::fflush(nullptr);
  std::_Exit(code);
}
