// zelqo-standin: an HTTPS stand-in of the service for tests and demos (see README.md).
#include <httplib.h>

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <chrono>
#include <thread>

#include "service.h"

namespace {

int usage(const char* message) {
  std::fprintf(stderr,
               "zelqo-standin: %s\n"
               "usage: zelqo-standin --cert FILE --key FILE [--host 127.0.0.1] [--port 0] [--otp CODE]\n"
               "                     [--access-ttl SECONDS] [--downloads DIR] [--lenient] [--exit-on-stdin-close]\n",
               message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  standin::Options options;
  std::string cert, key;
  bool exit_on_stdin_close = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    const char* v = nullptr;
    if (arg == "--cert" && (v = value("--cert"))) {
      cert = v;
    } else if (arg == "--key" && (v = value("--key"))) {
      key = v;
    } else if (arg == "--host" && (v = value("--host"))) {
      options.host = v;
    } else if (arg == "--port" && (v = value("--port"))) {
      options.port = std::atoi(v);
    } else if (arg == "--otp" && (v = value("--otp"))) {
      options.fixed_otp = v;
    } else if (arg == "--access-ttl" && (v = value("--access-ttl"))) {
      options.access_ttl_seconds = std::atol(v);
    } else if (arg == "--downloads" && (v = value("--downloads"))) {
      options.downloads = v;
    } else if (arg == "--lenient") {
      options.strict = false;
    } else if (arg == "--exit-on-stdin-close") {
      exit_on_stdin_close = true;
    } else if (arg == "--help" || arg == "-h") {
      usage("an HTTPS stand-in of the service");
      return 0;
    } else {
      return usage(("unknown or incomplete option: " + arg).c_str());
    }
  }
  if (cert.empty() || key.empty()) return usage("--cert and --key are required");
  if (options.port < 0 || options.port > 65535) return usage("--port must be 0..65535");

  // A dropped connection must not kill the process when a later write finds it closed.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are taken by a thread of our own (below), so that stopping can wake
  // delayed answers first; block them before any other thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::SSLServer server(cert.c_str(), key.c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "zelqo-standin: cannot load the certificate or key\n");
    return 1;
  }
  server.set_payload_max_length(512ull * 1024 * 1024);
  server.set_keep_alive_timeout(2);
  server.set_tcp_nodelay(true);  // answers go out in several writes: no 40 ms waits for ACKs
  // Delayed answers and kept-alive connections each hold a worker: have plenty.
  server.new_task_queue = [] { return new httplib::ThreadPool(48); };

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
  } else if (!server.bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "zelqo-standin: cannot listen on %s\n", options.host.c_str());
    return 1;
  }

  standin::Service service(options);
  std::string host_in_url = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  service.install(server, "https://" + host_in_url + ":" + std::to_string(port));

  auto stop = [&] {
    service.faults().stop();
    // A stop that comes before the server runs would be lost: wait for it to run first.
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.stop();
  };
  std::thread signal_watch([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stop();
  });
  signal_watch.detach();
  if (exit_on_stdin_close) {
    // A parent that dies (or closes our input) takes the stand-in with it.
    std::thread stdin_watch([&] {
      char buf[256];
      while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
      }
      stop();
    });
    stdin_watch.detach();
  }

  std::cout << "{\"port\": " << port << "}" << std::endl;

  server.listen_after_bind();
  service.faults().stop();
  std::fflush(stdout);
  std::_Exit(0);  // detached watchers may still be blocked in their calls
}
