// kvupdate-server: the local update server of a test installation (web service and download server over HTTPS on
// 127.0.0.1). Prints "port N" on standard output once it listens; stops on SIGINT or SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tools/update_server.h"

namespace {

constexpr const char* kUsage =
    "Usage: kvupdate-server DESCRIPTION --cert FILE --key FILE [--packages DIR] [--port N] [--record DIR]\n"
    "                       [--until-stdin-closes]\n"
    "  DESCRIPTION           the description file (see README.md)\n"
    "  --cert, --key         the server certificate (PEM, with its chain) and its private key\n"
    "  --packages DIR        where the package files are (default: the description file's folder)\n"
    "  --port N              the port on 127.0.0.1 (default 0: any free port)\n"
    "  --record DIR          write every request received into DIR, one file each\n"
    "  --until-stdin-closes  stop when standard input reaches its end (so a parent's exit stops the server)\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace revanto;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::filesystem::path description, cert, key, packages, record;
    int port = 0;
    bool watchStdin = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << "kvupdate-server: " << a << " needs a value\n" << kUsage;
                std::exit(1);
            }
            return args[++i];
        };
        if (a == "--cert") {
            cert = value();
        } else if (a == "--key") {
            key = value();
        } else if (a == "--packages") {
            packages = value();
        } else if (a == "--record") {
            record = value();
        } else if (a == "--port") {
            port = std::atoi(value().c_str());
        } else if (a == "--until-stdin-closes") {
            watchStdin = true;
        } else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (description.empty() && !a.starts_with("--")) {
            description = a;
        } else {
            std::cerr << "kvupdate-server: unexpected argument \"" << a << "\"\n" << kUsage;
            return 1;
        }
    }
    if (description.empty() || cert.empty() || key.empty()) {
        std::cerr << kUsage;
        return 1;
    }
    if (packages.empty()) {
        packages = std::filesystem::absolute(description).parent_path();
    }

    // Signals are taken by one thread with sigwait, so stopping never runs inside a signal handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the server

    try {
        UpdateServer server(ReadServerDescription(description, packages), cert, key, record);
        const int bound = server.Bind(port);
        std::thread signals([&server, stopSignals] {
            int signal = 0;
            sigwait(&stopSignals, &signal);
            server.Stop();
        });
        if (watchStdin) {
            // The end of standard input becomes a SIGTERM, taken by the signal thread like any other.
            std::thread([] {
                char c;
                while (std::cin.get(c)) {
                }
                kill(getpid(), SIGTERM);
            }).detach();
        }
        std::cout << "port " << bound << std::endl;
        const bool served = server.Run();
        // Wake the signal thread if no signal ended the server, then wait for it before the server goes away.
        kill(getpid(), SIGTERM);
        signals.join();
        if (!served) {
            std::cerr << "kvupdate-server: listening failed\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "kvupdate-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
