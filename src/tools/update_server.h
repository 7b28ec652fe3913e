#pragma once
// The local update server: the update web service (SOAP over HTTPS) and the download server of a test installation,
// on 127.0.0.1, served from a folder of packages and a description file. It speaks the updater's contract: the
// catalogue call updatesGetList, the release history call getProductReleaseHistory, the service description (WSDL)
// and the download form post. It can be told to misbehave, so that the updater's error paths can be exercised.
//
// The description file: INI text, UTF-8, comments after ";" or "#" at the start of a line, relative paths relative to
// the packages folder. Section [Service] describes the service; every other section is one catalogue entry, in file
// order (the section's name is only a label). See README.md for the keys.

#include <filesystem>
#include <memory>

#include "tools/served_documents.h"
#include "tools/server_description.h"

namespace revanto {

class UpdateServer {
public:
    // `recordFolder`: when not empty, every request received is written there as one file (0001.txt, ...): the
    // request line, the headers, a blank line and the body, as received.
    UpdateServer(ServerDescription description, const std::filesystem::path& certificateFile,
                 const std::filesystem::path& keyFile, const std::filesystem::path& recordFolder = {});
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // Binds to 127.0.0.1 on the port (0: any free port) and returns the port. Throws std::runtime_error.
    int Bind(int port);
    // Serves until Stop; returns at once when Stop came first. Returns false when listening failed.
    bool Run();
    // Ends Run, also one that is just starting; callable from any thread, before or during Run.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace revanto
