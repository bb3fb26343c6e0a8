#pragma once

#include <memory>
#include <string>
#include <Vorn/Net/HttpServer/IHandler.h>

namespace Vorn::Net::Mime {
class MimeTypes;
}

namespace Vorn::Net::HttpServer {

/// Answers requests with the regular files of one folder, typed by extension; what it cannot
/// serve (outside the folder, missing, not a regular file) goes on to the next handler. The
/// containment check runs on the resolved path, so neither ".." nor a link leads outside.
class VORN_API HandlerFileSystem : public IHandler {
public:
    struct Options {
        std::string rootPath;
        /// Tried inside a path that names a folder (for instance index.html).
        std::string indexFile;
    };

    HandlerFileSystem(std::shared_ptr<Vorn::Net::Mime::MimeTypes> mimeTypes, const Options& options);
    ~HandlerFileSystem() override;

    void handle(Context& ctx) override;

private:
    /// The resolved path when it is a regular file inside the root.
    std::string servable(const std::string& path) const;

    std::string m_root; // resolved, without a trailing separator
    std::string m_indexFile;
    std::shared_ptr<Vorn::Net::Mime::MimeTypes> m_mimeTypes;
};

} // namespace Vorn::Net::HttpServer
