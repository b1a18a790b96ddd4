/*
 * Finds resources by number and type in two places, the bundle and a folder of loose files. Single
 * lookups stop at the first hit, with the bundle ahead of the folder, while collecting returns
 * what both hold. The free functions forward to the one shared locator.
 */
#include "ui/resources/resource_locator.h"

#include "platform/bundled_resources.h"
#include "platform/files.h"
#include "support/utf.h"

namespace ui {
namespace {

// Documents and images of the framework are small; anything larger is not one of ours.
constexpr std::uint64_t kMaxResourceBytes = 64u << 20;

} // namespace

// Created on first use; the language makes that initialization thread-safe.
BkResourceLocator& BkResourceLocator::Instance() {
    static BkResourceLocator instance;
    return instance;
}

// Id 101 with type "xml" names the file "101.xml" in the resource folder. An empty result means
// that no folder is set.
std::wstring BkResourceLocator::LooseFilePath(int id, const std::string& type) const {
    if (resFolder_.empty())
        return {};
    return platform::JoinPath(resFolder_, std::to_wstring(id) + L"." + cf::Utf8ToWide(type));
}

std::optional<std::string> BkResourceLocator::FromBundle(int id, const std::string& type) const {
    return platform::LookupBundledResource(bundlePrefix_ + std::to_string(id) + "." + type);
}

std::optional<std::string> BkResourceLocator::FromFolder(int id, const std::string& type) const {
    const std::wstring path = LooseFilePath(id, type);
    // No folder and no such file both count as "not found", not as an error.
    if (path.empty() || !platform::IsFile(path))
        return std::nullopt;
    return platform::ReadWholeFile(path, kMaxResourceBytes);
}

std::optional<std::string> BkResourceLocator::LoadResourceData(int id,
                                                               const std::string& type) const {
    if (auto bytes = FromBundle(id, type))
        return bytes;
    return FromFolder(id, type);
}

// The bundle's document comes first, which matters to callers for whom the first definition wins.
// The result is empty when neither place has the resource.
std::vector<std::string> BkResourceLocator::CollectResourceData(int id,
                                                                const std::string& type) const {
    std::vector<std::string> documents;
    if (auto bytes = FromBundle(id, type))
        documents.push_back(std::move(*bytes));
    if (auto bytes = FromFolder(id, type))
        documents.push_back(std::move(*bytes));
    return documents;
}

std::optional<std::string> LoadResourceData(int id, const std::string& type) {
    return BkResourceLocator::Instance().LoadResourceData(id, type);
}

std::vector<std::string> CollectResourceData(int id, const std::string& type) {
    return BkResourceLocator::Instance().CollectResourceData(id, type);
}

} // namespace ui
