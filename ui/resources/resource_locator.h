#pragma once
// Where the framework's documents and images come from: first the bundle compiled into the
// program, then loose files "<resFolder>/<id>.<type>" beside it. A loose file therefore never
// replaces a built-in document; for the shared tables it can only add to them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ui {

class BkResourceLocator {
public:
    // The bundle path of the program's own resources.
    static constexpr const char* kProgramBundlePrefix = "/pelorin/res/";

    static BkResourceLocator& Instance();

    // Folder of loose files, normally the program folder + "data/res"; empty for none.
    void SetResFolder(std::wstring folder) { resFolder_ = std::move(folder); }
    const std::wstring& GetResFolder() const { return resFolder_; }

    // Bundle path prefix (ending in "/"); tests point it at a bundle of their own.
    void SetBundlePrefix(std::string prefix) { bundlePrefix_ = std::move(prefix); }
    const std::string& GetBundlePrefix() const { return bundlePrefix_; }

    // First source that has the document (type "xml", "png", "jpg" or "bmp").
    std::optional<std::string> LoadResourceData(int id, const std::string& type) const;
    // Every source that has it, built-in first; callers process them in this order.
    std::vector<std::string> CollectResourceData(int id, const std::string& type) const;

    // The loose file's path (empty without a resource folder).
    std::wstring LooseFilePath(int id, const std::string& type) const;

private:
    std::optional<std::string> FromBundle(int id, const std::string& type) const;
    std::optional<std::string> FromFolder(int id, const std::string& type) const;

    std::wstring resFolder_;
    std::string bundlePrefix_ = kProgramBundlePrefix;
};

// Shorthands on the process-wide locator.
std::optional<std::string> LoadResourceData(int id, const std::string& type);
std::vector<std::string> CollectResourceData(int id, const std::string& type);

} // namespace ui
