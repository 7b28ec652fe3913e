// The SQL Server path through ODBC with the FreeTDS driver, against a local listener that accepts the network
// connection and then closes it: the braced connection string reaches the driver intact, the failure comes back
// as a DatabaseError, and the password appears nowhere in it.

#include "platform/database.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace revanto {
namespace {

// The first test needs the driver registry file and the FreeTDS library at the multiarch path for
// x86_64 or aarch64; otherwise it is skipped.
bool FreeTdsInstalled() {
    return std::filesystem::exists("/etc/odbcinst.ini") &&
           (std::filesystem::exists("/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so") ||
            std::filesystem::exists("/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so"));
}

// Accepts connections on 127.0.0.1 and closes each at once; counts them.
class ClosingListener {
public:
    ClosingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port; getsockname reads back the one bound, and
        // ntohs turns it from network byte order.
        address.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept(fd_, nullptr, nullptr);
                // accept fails once the destructor shuts the socket down, which ends the thread; a
                // connection taken after stop_ is set is closed but not counted.
                if (client < 0 || stop_) {
                    if (client >= 0) {
                        ::close(client);
                    }
                    return;
                }
                ++accepted_;
                ::close(client);
            }
        });
    }
    ~ClosingListener() {
        // stop_ is set before shutdown wakes the blocked accept, so the thread sees it and
        // returns, and join does not wait forever.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int Port() const { return port_; }
    int Accepted() const { return accepted_; }

private:
    int fd_ = -1;
    int port_ = 0;
    // Both are atomic because the listener thread writes them while the test thread reads.
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

TEST(OdbcConnection, ReachesTheServerAndReportsTheFailureWithoutThePassword) {
    if (!FreeTdsInstalled()) {
        GTEST_SKIP() << "FreeTDS ODBC driver not installed";
    }
    ClosingListener listener;
    DatabaseSettings settings;
    settings.OdbcDriver = "FreeTDS";
    // "host,port" is the SQL Server way of naming a port inside the server value.
    settings.Host = "127.0.0.1," + std::to_string(listener.Port());
    settings.DatabaseName = "Firma";
    settings.User = "sa";
    // The password holds ';' and '}', which would end a plain or braced ODBC value if not escaped,
    // cutting the rest of the connection string.
    settings.Password = "Tajne;Hasło}1";
    Connection connection(settings);
    try {
        connection.Open();
        FAIL() << "a server that closes the connection cannot be logged into";
    } catch (const DatabaseError& error) {
        const std::string text = error.what();
        EXPECT_FALSE(text.empty());
        // "Tajne" begins the password, so its absence means no part of it appears in the message.
        EXPECT_EQ(text.find("Tajne"), std::string::npos) << text;
    }
    EXPECT_FALSE(connection.IsOpen());
    // At least one accepted connection shows the driver used the host and port from the server
    // value.
    EXPECT_GE(listener.Accepted(), 1) << "the driver went to the host and port of the braced SERVER value";
}

TEST(OdbcConnection, MissingDriverIsAnError) {
    DatabaseSettings settings;
    // No driver is registered under this name, so Open must fail before any network connection.
    settings.OdbcDriver = "No Such Driver 99";
    settings.Host = "127.0.0.1";
    settings.DatabaseName = "Firma";
    settings.User = "sa";
    settings.Password = "Sekret";
    Connection connection(settings);
    try {
        connection.Open();
        FAIL();
    } catch (const DatabaseError& error) {
        EXPECT_EQ(std::string(error.what()).find("Sekret"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(connection.IsOpen());
}

TEST(OdbcConnection, DsnTextInAValueIsRefusedPlainly) {
    DatabaseSettings settings;
    settings.OdbcDriver = "FreeTDS";
    // The host contains "DSN" text; the error is expected to mention ".dsn" and still keep the
    // password out.
    settings.Host = "sql.DSNet.example";
    settings.DatabaseName = "Firma";
    settings.User = "sa";
    settings.Password = "Sekret";
    Connection connection(settings);
    try {
        connection.Open();
        FAIL();
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find(".dsn"), std::string::npos) << error.what();
        EXPECT_EQ(std::string(error.what()).find("Sekret"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace revanto
