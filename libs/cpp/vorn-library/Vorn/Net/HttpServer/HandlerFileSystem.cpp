/*
 * Serves static files below one root. The request path is joined to the root, resolved through
 * every link and dot segment, and served only when it lands on a regular file strictly inside the
 * root; for a folder the index file is tried instead. Anything still unservable passes to the next
 * handler. The content type comes from the extension through the MIME table, octet-stream
 * otherwise.
 */
#include <Vorn/IO/FileStream.h>
#include <Vorn/Net/Http/Request.h>
#include <Vorn/Net/Http/Response.h>
#include <Vorn/Net/HttpServer/Context.h>
#include <Vorn/Net/HttpServer/HandlerFileSystem.h>
#include <Vorn/Net/Mime/MimeTypes.h>

#include <filesystem>
#include <system_error>

namespace Vorn::Net::HttpServer {

namespace {

// Empty when the path does not exist or cannot be resolved, since canonical reports that through
// the error code instead of throwing.
std::string resolved(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    return error ? std::string() : real.string();
}

} // namespace

HandlerFileSystem::HandlerFileSystem(std::shared_ptr<Vorn::Net::Mime::MimeTypes> mimeTypes, const Options& options)
    : m_root(resolved(options.rootPath)), m_indexFile(options.indexFile), m_mimeTypes(std::move(mimeTypes))
{
    // A root that cannot be resolved still gets an absolute, normalised form to compare against.
    if (m_root.empty()) {
        m_root = std::filesystem::absolute(options.rootPath).lexically_normal().string();
    }
    while (m_root.size() > 1 && m_root.back() == '/') {
        m_root.pop_back();
    }
}

HandlerFileSystem::~HandlerFileSystem() = default;

std::string HandlerFileSystem::servable(const std::string& path) const
{
    const std::string real = resolved(path);
    if (real.empty()) {
        return {};
    }
    // The character after the prefix must be a separator, so root /srv/www does not admit
    // /srv/www2/x; a path of equal length, the root itself, is never served.
    const bool inside = real.size() > m_root.size() && real.compare(0, m_root.size(), m_root) == 0 &&
                        (m_root == "/" || real[m_root.size()] == '/');
    std::error_code error;
    if (!inside || !std::filesystem::is_regular_file(real, error)) {
        return {};
    }
    return real;
}

void HandlerFileSystem::handle(Context& ctx)
{
    const std::string candidate = m_root + "/" + ctx.request().url().path();
    std::string file = servable(candidate);
    if (file.empty() && !m_indexFile.empty()) {
        std::error_code error;
        if (std::filesystem::is_directory(candidate, error)) {
            file = servable(candidate + "/" + m_indexFile);
        }
    }
    if (file.empty()) {
        ctx.next();
        return;
    }
    const std::string extension = std::filesystem::path(file).extension().string();
    std::string type = Vorn::Net::Mime::MimeTypes::OCTET_STREAM;
    if (extension.size() >= 2) {
        const std::string& known = m_mimeTypes->byExtension(extension.substr(1));
        if (!known.empty()) {
            type = known;
        }
    }
    auto stream = std::make_shared<Vorn::IO::FileStream>(file, Vorn::IO::FileStream::In);
    const int64_t length = stream->getLength();
    ctx.response().setStatusCode(200, true);
    ctx.response().setBody(stream);
    ctx.response().headers().setContentLength(length);
    ctx.response().headers().setContentType(type);
    ctx.sendResponse();
}

} // namespace Vorn::Net::HttpServer
