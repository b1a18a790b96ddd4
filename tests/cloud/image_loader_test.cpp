// The image loader against the stand-in resource server: what it fetches, what it keeps in the
// cache folder, what reaches the views and when. The test thread plays the UI thread.

#include "cloud/image_loader.h"

#include "platform/files.h"
#include "platform/message_queue.h"
#include "ui/controls/image_wnd.h"
#include "ui/controls/layout_tree.h"

#include "common/huge_png.h"
#include "common/peers.h"
#include "common/test_env.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kQrPath[] = "/client/pelor/kf/customer_qr_0.png";
// Two message numbers on the same window: one carries the loader's deliveries, the other stands
// for unrelated work of the application.
constexpr std::uint32_t kDeliverMessage = platform::WM_USER + 1;
constexpr std::uint32_t kOtherWork = platform::WM_USER + 2;

// A PNG of one colour (0xRRGGBB).
std::string SolidPng(int width, int height, std::uint32_t rgb) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    // Cuts the three bytes apart and scales each to 0..1 for cairo: 0xFF0000 becomes 1.0, 0.0,
    // 0.0.
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                         (rgb & 0xFF) / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::string bytes;
    // Cairo hands over the PNG in pieces, so each call appends to the string. The lambda must
    // capture nothing to convert to cairo's C callback, which is why the string travels as the
    // closure pointer.
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &bytes);
    cairo_surface_destroy(surface);
    return bytes;
}

// The colour (0xRRGGBB) in the middle of a picture.
std::uint32_t MiddleColour(const ui::LoadedImage* image) {
    cairo_surface_t* surface = image->Bitmap().get();
    // Cairo requires a flush before the pixels are read directly, so that pending drawing has
    // reached them.
    cairo_surface_flush(surface);
    const int x = cairo_image_surface_get_width(surface) / 2;
    const int y = cairo_image_surface_get_height(surface) / 2;
    // The stride counts bytes and may exceed the width of a row, so the row is found on a byte
    // pointer and only then read as 32-bit pixels.
    const unsigned char* row =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    // Removes the alpha byte: an opaque red 0xFFFF0000 is returned as 0xFF0000.
    return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
}

std::string FileBytes(const fs::path& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> FilesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty set instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

// Plays the application: a target on the test thread that runs Deliver for posted keys.
class UiThread final : public ui::IImageLoader::IUiThreadDetector, public platform::IMessageTarget {
public:
    UiThread() {
        platform::EnsureMessageQueue();
        window_ = platform::RegisterTarget(this, L"ImageLoaderTestTarget");
    }
    ~UiThread() {
        // The target is unregistered first and its queued messages are removed after that, so
        // nothing meant for this window is left on the thread for the next test.
        platform::UnregisterTarget(window_);
        platform::RemoveQueuedMessages(window_, 0);
    }
    // A copy would share the window handle, and both destructors would unregister it.
    UiThread(const UiThread&) = delete;
    UiThread& operator=(const UiThread&) = delete;

    void PostToUiThread(std::uint32_t key) override {
        // Only the key travels with the message. The loader's Deliver then runs when the test
        // thread dispatches it, never inside this call.
        platform::PostMessage(window_, kDeliverMessage, key, 0);
    }
    bool HandleMessage(std::uint32_t message, platform::WParam wParam, platform::LParam,
                       platform::LResult& result) override {
        result = 0;
        // Between two loaders the pointer is null, and a delivery that arrives then is dropped.
        if (message == kDeliverMessage && loader)
            loader->Deliver(static_cast<std::uint32_t>(wParam));
        if (message == kOtherWork)
            ++otherWorkDone;
        return true;
    }
    platform::WindowHandle Window() const { return window_; }

    // Serves this thread's messages until `done` or a bound that only catches a hang.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds bound = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            platform::Message m;
            // Peeking instead of waiting for a message lets the deadline be checked even when none
            // comes; the short sleep keeps an empty queue from using up the processor.
            if (platform::PeekMessage(m, true))
                platform::DispatchMessage(m);
            else
                std::this_thread::sleep_for(5ms);
        }
        // Asked once more after the loop, so the result tells a met condition from an expired
        // bound.
        return done();
    }

    // Not owned. It must be cleared before the loader it points to is destroyed.
    KImageLoader* loader = nullptr;
    int otherWorkDone = 0;

private:
    platform::WindowHandle window_ = 0;
};

// Keeps every picture it is told about (one reference each), null for a failure.
class Listener final : public ui::IImageLoader::IResultListener {
public:
    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() {
        for (ui::LoadedImage* image : results)
            if (image)
                image->Release();
    }
    void OnResult(ui::LoadedImage* image) override {
        // The listener keeps the picture beyond this call and needs a reference of its own, which
        // the destructor gives back. A null is stored as well, so the number of results counts
        // failures too.
        if (image)
            image->AddRef();
        results.push_back(image);
    }
    // Null means either no answer yet or a failed one; look at results to tell them apart.
    ui::LoadedImage* Last() const { return results.empty() ? nullptr : results.back(); }

    std::vector<ui::LoadedImage*> results;
};

testpeers::PeersOptions NoModelServer() {
    testpeers::PeersOptions options;
    options.modelServer = false;
    return options;
}

// Members are destroyed in reverse order, so the loader goes first, before the UI target, the
// server and the user folders it works with.
class ImageLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peers.ok()) << peers.error();
        ASSERT_FALSE(cacheFolder.empty());
        // The tests count requests, so the log has to begin empty.
        ASSERT_TRUE(peers.ClearLog());
        StartLoader();
    }

    void StartLoader(std::chrono::seconds revalidateAfter = KImageLoader::kDefaultRevalidateAfter) {
        loader = std::make_unique<KImageLoader>();
        loader->SetRevalidateAfter(revalidateAfter);
        loader->Start(&ui, cacheFolder);
        // Set after Start without losing a delivery: messages are dispatched only when this thread
        // pumps, which cannot happen in between.
        ui.loader = loader.get();
    }
    // A new loader over the same cache folder, as at the program's next start.
    void
    RestartLoader(std::chrono::seconds revalidateAfter = KImageLoader::kDefaultRevalidateAfter) {
        // The target must let go of the loader before it is destroyed. What a new loader can still
        // find is on disk; the pictures held in memory are gone.
        ui.loader = nullptr;
        loader.reset();
        // What the old loader still posted is its own business, not the new one's.
        platform::RemoveQueuedMessages(ui.Window(), kDeliverMessage);
        StartLoader(revalidateAfter);
    }

    ui::ImageRequest Ask(Listener& listener, const std::string& path, int side = 85) {
        return {&listener, peers.Url(path, false), side, side, true};
    }
    fs::path CacheFile(const std::string& path) const {
        // The file name depends on the complete address, so it is worked out from the same URL
        // that Ask uses.
        return fs::path(KImageLoader::CacheFilePath(cacheFolder, peers.Url(path, false)));
    }
    std::vector<testpeers::LoggedRequest> RequestsFor(const std::string& path) const {
        std::vector<testpeers::LoggedRequest> found;
        for (auto& request : peers.Requests())
            if (request.path == path)
                found.push_back(std::move(request));
        return found;
    }
    // Waits until everything asked so far has been answered: the worker takes tasks in order, so
    // once a later asker heard, the earlier tasks are done and delivered. The witness asks for a
    // local picture, so that it is neither told along with the others nor asks the server.
    void Settle() {
        // Written once for each test and then reused by later calls.
        const fs::path local = user.root() / "witness.png";
        if (!fs::exists(local))
            std::ofstream(local, std::ios::binary) << SolidPng(4, 4, 0);
        Listener witness;
        ASSERT_EQ(loader->Request({&witness, local.wstring(), 4, 4, true}), 0);
        ASSERT_TRUE(ui.PumpUntil([&] { return !witness.results.empty(); }));
    }
    // Asks and waits for the first answer.
    ui::LoadedImage* Fetch(Listener& listener, const ui::ImageRequest& request) {
        // Expects a listener that has heard nothing yet; with an earlier result in it, the wait
        // would end at once. The returned picture is kept alive by the listener, so the caller
        // must not release it.
        EXPECT_EQ(loader->Request(request), 0);
        EXPECT_TRUE(ui.PumpUntil([&] { return !listener.results.empty(); }));
        return listener.Last();
    }

    testenv::IsolatedUser user;
    testpeers::Peers peers{NoModelServer()};
    // Initialized after user, so the default folder lies within that user's directories.
    const std::wstring cacheFolder = KImageLoader::DefaultCacheFolder();
    UiThread ui;
    std::unique_ptr<KImageLoader> loader;
};

// ---- names and keys

// What an image view asks for its image loader.
struct LoaderContext final : ui::IUiViewContext {
    explicit LoaderContext(ui::IImageLoader* from) : loader(from) {}
    ui::IImageLoader* GetImageLoader() override { return loader; }
    ui::IImageLoader* loader;
};

TEST(ImageLoaderNames, KeysCacheNamesAndRemoteSources) {
    // "a:1_2" hashed from its last unit to its first, times 33 plus the unit.
    const ui::ImageRequest small{nullptr, L"a", 1, 2, true};
    // Starting from 0: '2' gives 50, '_' gives 50 * 33 + 95 = 1745, '1' gives 57634, ':' gives
    // 1901980 and 'a' gives 62765437.
    EXPECT_EQ(KImageLoader::RequestKey(small), 62765437u);
    ui::ImageRequest same = small;
    // The key covers the source and the size but not useCache, so requests that differ only in
    // that flag share a key.
    same.useCache = false;
    EXPECT_EQ(KImageLoader::RequestKey(same), KImageLoader::RequestKey(small));
    ui::ImageRequest larger = small;
    larger.width = 2;
    EXPECT_NE(KImageLoader::RequestKey(larger), KImageLoader::RequestKey(small));

    // MD5 of the address's UTF-16LE units, with the suffix of a known picture kind.
    EXPECT_EQ(KImageLoader::CacheFilePath(L"/c/", L"http://127.0.0.1/a.PNG"),
              L"/c/d6b34a7109ea8b73d4d4e1cb619f7a4d.png");
    // The suffix is one of the known kinds in lower case, so .PNG becomes .png above. A .gif gets
    // none, which leaves the 3 characters of the folder and 32 hexadecimal digits of MD5.
    EXPECT_EQ(KImageLoader::CacheFilePath(L"/c/", L"https://example.invalid/kf/qr.jpg"),
              L"/c/9622faf0bccd33ddb5c205d0904b3b29.jpg");
    EXPECT_EQ(KImageLoader::CacheFilePath(L"/c/", L"https://example.invalid/a.gif").size(),
              3u + 32u);

    struct RemoteCase {
        const wchar_t* source;
        bool remote;
    };
    // The table fixes how the scheme is matched: https is recognised in mixed case, whereas Http
    // with only its first letter capital does not count as remote.
    for (const RemoteCase& c :
         {RemoteCase{L"http://127.0.0.1/a.png", true}, RemoteCase{L"HTTPS://127.0.0.1/a.png", true},
          RemoteCase{L"hTtPs://127.0.0.1/a.png", true},
          RemoteCase{L"Http://127.0.0.1/a.png", false}, RemoteCase{L"/home/someone/a.png", false},
          RemoteCase{L"", false}})
        EXPECT_EQ(KImageLoader::IsRemoteSource(c.source), c.remote) << c.source;
}

TEST(ImageLoaderNames, CacheFolderIsUnderTheUsersCacheFolder) {
    testenv::IsolatedUser user;
    const std::wstring folder = KImageLoader::DefaultCacheFolder();
    EXPECT_EQ(fs::path(folder), user.root() / "home/.cache/Pelorin/imagecache/");
    // The folder must already exist when DefaultCacheFolder returns, because the loader tests
    // write files into it directly.
    EXPECT_TRUE(fs::is_directory(folder));
}

// ---- fetching and the caches

TEST_F(ImageLoaderTest, FetchesOnceKeepsTheFileAndServesRepeatsFromMemory) {
    Listener first;
    ui::LoadedImage* picture = Fetch(first, Ask(first, kQrPath));
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(ui::ImageSize(picture->Bitmap()), (ui::Size{85, 85}));
    const fs::path file = CacheFile(kQrPath);
    // The cache keeps the server's bytes rather than a scaled copy, which is what allows other
    // sizes to be decoded from it later.
    EXPECT_EQ(FileBytes(file), FileBytes(peers.root() / "client/pelor/kf/customer_qr_0.png"));
    EXPECT_EQ(FilesIn(file.parent_path()),
              (std::set<std::string>{file.filename().string(), file.filename().string() + ".meta"}))
        << "no temporary file stays";
    EXPECT_EQ(RequestsFor(kQrPath).size(), 1u);

    // The same picture at the same size: the very same decoded picture, nothing fetched.
    Listener second;
    // Comparing addresses is conclusive because first still holds its reference, so the memory
    // cannot have been given to a new picture.
    EXPECT_EQ(Fetch(second, Ask(second, kQrPath)), picture);
    // Another size is decoded again, from the cache file.
    Listener larger;
    ui::LoadedImage* big = Fetch(larger, Ask(larger, kQrPath, 114));
    ASSERT_NE(big, nullptr);
    EXPECT_NE(big, picture);
    EXPECT_EQ(ui::ImageSize(big->Bitmap()), (ui::Size{114, 114}));
    EXPECT_EQ(RequestsFor(kQrPath).size(), 1u);
    EXPECT_EQ(first.results.size(), 1u) << "each listener hears once";
}

TEST_F(ImageLoaderTest, ACachedPictureIsShownWithoutARequestAfterARestart) {
    Listener before;
    ASSERT_NE(Fetch(before, Ask(before, kQrPath)), nullptr);
    // The restart empties the memory cache, so the picture can come only from the file. With the
    // default interval that file still counts as fresh.
    RestartLoader();
    ASSERT_TRUE(peers.ClearLog());
    Listener after;
    ASSERT_NE(Fetch(after, Ask(after, kQrPath)), nullptr);
    EXPECT_TRUE(RequestsFor(kQrPath).empty());

    // A request that may not use the cache fetches the file again.
    RestartLoader();
    Listener fresh;
    ui::ImageRequest request = Ask(fresh, kQrPath);
    // The file is valid and fresh at this point, so the one request that follows is due to this
    // flag alone.
    request.useCache = false;
    ASSERT_NE(Fetch(fresh, request), nullptr);
    EXPECT_EQ(RequestsFor(kQrPath).size(), 1u);
}

TEST_F(ImageLoaderTest, AStalePictureIsShownAndCheckedBehindIt) {
    const std::string path = "/client/pelor/kf/changing.png";
    const std::string red = SolidPng(40, 40, 0xFF0000);
    const std::string green = SolidPng(40, 40, 0x00FF00);
    ASSERT_TRUE(peers.Publish(path, red));
    Listener seed;
    // Fills the cache with the red picture, the starting point for the checks that follow.
    ASSERT_NE(Fetch(seed, Ask(seed, path)), nullptr);
    const auto firstAnswer = RequestsFor(path);
    ASSERT_EQ(firstAnswer.size(), 1u);

    // Unchanged: the server answers 304 and the file stays. The check is held back a moment so
    // that the cached picture is surely shown before it ends.
    RestartLoader(0s);
    ASSERT_TRUE(peers.ClearLog());
    ASSERT_TRUE(peers.SetBehaviour(path, R"({"delay": 1.0, "times": 1})"));
    Listener unchanged;
    ASSERT_EQ(loader->Request(Ask(unchanged, path)), 0);
    // Hearing from the cached picture is not enough here: Settle waits until the background check
    // has ended too, so the request count and the file below are final.
    Settle();
    ASSERT_FALSE(unchanged.results.empty());
    EXPECT_EQ(MiddleColour(unchanged.results[0]), 0xFF0000u) << "the cached picture comes first";
    for (ui::LoadedImage* image : unchanged.results)
        EXPECT_EQ(image, unchanged.results[0]) << "and stays";
    const auto check = RequestsFor(path);
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].headers.count("if-none-match"), 1u) << "asked with the ETag";
    EXPECT_EQ(FileBytes(CacheFile(path)), red);

    // A broken answer to the check keeps the cached picture.
    RestartLoader(0s);
    ASSERT_TRUE(peers.SetBehaviour(path, R"({"body": "not a picture", "etag": "\"other\"",
                                             "times": 1})"));
    // The reply has a different ETag, so it counts as changed, and only decoding it can show that
    // it is no picture.
    Listener broken;
    ASSERT_EQ(loader->Request(Ask(broken, path)), 0);
    Settle();
    ASSERT_FALSE(broken.results.empty());
    EXPECT_EQ(MiddleColour(broken.Last()), 0xFF0000u);
    EXPECT_EQ(FileBytes(CacheFile(path)), red);

    // Changed: the new picture replaces the file and reaches the listener after the old one.
    ASSERT_TRUE(peers.Publish(path, green));
    RestartLoader(0s);
    ASSERT_TRUE(peers.SetBehaviour(path, R"({"delay": 1.0, "times": 1})"));
    Listener changed;
    ASSERT_EQ(loader->Request(Ask(changed, path)), 0);
    Settle();
    // Exactly two answers: the cached red picture first, then the green one from the server.
    ASSERT_EQ(changed.results.size(), 2u);
    EXPECT_EQ(MiddleColour(changed.results[0]), 0xFF0000u);
    EXPECT_EQ(MiddleColour(changed.results[1]), 0x00FF00u);
    EXPECT_EQ(FileBytes(CacheFile(path)), green);

    // A fresh file is not asked about again.
    RestartLoader();
    ASSERT_TRUE(peers.ClearLog());
    Listener later;
    // The previous check has just stored the file, and the loader is back to its default interval,
    // so no request is due.
    ASSERT_NE(Fetch(later, Ask(later, path)), nullptr);
    EXPECT_EQ(MiddleColour(later.Last()), 0x00FF00u);
    EXPECT_TRUE(RequestsFor(path).empty());
}

// ---- answers that are not pictures

struct BrokenCase {
    const char* name;
    // The server's behaviour is overridden only when this is given; otherwise the faulty bytes
    // themselves are published.
    std::string behaviour; // JSON; empty: the published bytes themselves
    std::string published;
};

TEST_F(ImageLoaderTest, BrokenAnswersLeaveNothingInTheCache) {
    const std::string path = "/client/pelor/kf/broken.png";
    const std::string picture = SolidPng(40, 40, 0x0000FF);
    // Each row fails at a different stage: the status, the transfer, the byte limit, the decoder
    // or the pixel limit. The picture cut to 60 bytes arrives complete as a transfer and still has
    // its 33 bytes of PNG signature and header, so only decoding reveals the gap. 5000 x 5000 is
    // 25 million pixels; 32000 x 32000 is 1,024 million, about 4 GB at four bytes each, which has
    // to be refused before it is allocated.
    for (const BrokenCase& c : {
             BrokenCase{"not a picture", R"({"body": "<html>sorry</html>"})", picture},
             BrokenCase{"server error", R"({"status": 500})", picture},
             BrokenCase{"missing", R"({"status": 404})", picture},
             BrokenCase{"cut short", R"({"drop_after": 20})", picture},
             BrokenCase{"a picture with its end missing", "", picture.substr(0, 60)},
             BrokenCase{"larger than any picture", "",
                        picture + std::string(KImageLoader::kMaxImageBytes, '\0')},
             BrokenCase{"more pixels than any picture", "", testpng::BlackPng(5000, 5000)},
             BrokenCase{"a header promising 32000 x 32000 pixels", "",
                        testpng::BlackPng(32000, 32000, 4)},
         }) {
        SCOPED_TRACE(c.name);
        // Removes the behaviour set by the previous row. The cache folder and the loader are
        // renewed below for the same reason, so that no row sees another's leftovers.
        ASSERT_TRUE(peers.Control(R"({"clear": true})"));
        ASSERT_TRUE(peers.Publish(path, c.published));
        fs::remove_all(cacheFolder);
        fs::create_directories(cacheFolder);
        if (!c.behaviour.empty()) {
            ASSERT_TRUE(peers.SetBehaviour(path, c.behaviour));
        }
        RestartLoader();
        Listener listener;
        ASSERT_EQ(loader->Request(Ask(listener, path)), 0);
        ASSERT_TRUE(ui.PumpUntil([&] { return !listener.results.empty(); }));
        EXPECT_EQ(listener.Last(), nullptr) << "a failure is told as no picture";
        // Checks the whole folder, so a leftover .meta or temporary file would fail as well.
        EXPECT_TRUE(FilesIn(cacheFolder).empty());
    }
}

TEST_F(ImageLoaderTest, AHugePictureInTheCacheIsDroppedAndFetchedAgain) {
    // Left by an earlier run, and checked a moment ago: still not shown, but replaced.
    const fs::path file = CacheFile(kQrPath);
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before the loader looks at them.
    std::ofstream(file, std::ios::binary) << testpng::BlackPng(5000, 5000);
    // The current time marks the file as just checked. By age alone it would be shown without a
    // request, so the request counted below comes from its 25 million pixels being refused.
    std::ofstream(file.string() + ".meta") << "checked=" << std::time(nullptr) << "\n";
    Listener listener;
    ui::LoadedImage* picture = Fetch(listener, Ask(listener, kQrPath));
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(ui::ImageSize(picture->Bitmap()), (ui::Size{85, 85}));
    EXPECT_EQ(RequestsFor(kQrPath).size(), 1u);
    EXPECT_EQ(FileBytes(file), FileBytes(peers.root() / "client/pelor/kf/customer_qr_0.png"));
}

TEST_F(ImageLoaderTest, AnImageViewKeepsItsStandByPictureWhenTheServedOneIsRefused) {
    LoaderContext context(loader.get());
    ASSERT_TRUE(peers.Publish(kQrPath, testpng::BlackPng(5000, 5000)));
    const fs::path standBy = user.root() / "c_qr.png";
    std::ofstream(standBy, std::ios::binary) << SolidPng(40, 40, 0x00FF00);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 100);
    cairo_t* cr = cairo_create(surface);
    {
        // The block destroys the view before the loader context and the cairo objects it was used
        // with.
        ui::LayoutTree tree(nullptr);
        ASSERT_TRUE(tree.Load("<layer width=\"100\" height=\"100\"><body>"
                              "<imagedlg id=\"1\" pos=\"0,0\" size=\"40,40\"/></body></layer>"));
        tree.Relayout({100, 100});
        auto* view = dynamic_cast<ui::KBkImageDlg*>(tree.FindViewById(1));
        ASSERT_NE(view, nullptr);
        view->SetViewContext(&context);
        view->SetLocalImage(standBy.wstring());
        view->SetImageUrl(peers.Url(kQrPath, false));
        tree.Paint(cr, {0, 0, 100, 100});
        // A pending retry is the sign that the refusal has reached the view; the second paint must
        // come after it to show what the view falls back to.
        ASSERT_TRUE(ui.PumpUntil([&] { return view->RetryPending(); }));
        EXPECT_EQ(view->CurrentImage(), nullptr);
        tree.Paint(cr, {0, 0, 100, 100});
        cairo_surface_flush(surface);
        const auto* row =
            cairo_image_surface_get_data(surface) + 20 * cairo_image_surface_get_stride(surface);
        // Pixel (20, 20) is the middle of the 40 x 40 view. The comparison includes alpha, so it
        // has to be opaque green.
        EXPECT_EQ(reinterpret_cast<const std::uint32_t*>(row)[20], 0xFF00FF00u)
            << "the shipped picture is shown";
    }
    EXPECT_FALSE(fs::exists(CacheFile(kQrPath))) << "nothing refused is kept";
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

TEST_F(ImageLoaderTest, WithoutACacheFolderOnlyLocalPicturesAreShown) {
    const fs::path local = user.root() / "local.png";
    std::ofstream(local, std::ios::binary) << SolidPng(200, 100, 0x00FF00);
    // The steps of RestartLoader by hand, because StartLoader would pass the cache folder that
    // this test has to do without.
    ui.loader = nullptr;
    loader.reset();
    platform::RemoveQueuedMessages(ui.Window(), kDeliverMessage);
    loader = std::make_unique<KImageLoader>();
    loader->Start(&ui, L"");
    ui.loader = loader.get();

    Listener remote;
    // Without a place to keep the file, a remote picture is answered with null and the server is
    // not asked.
    EXPECT_EQ(Fetch(remote, Ask(remote, kQrPath)), nullptr);
    EXPECT_TRUE(RequestsFor(kQrPath).empty());
    Listener shown;
    ui::LoadedImage* picture = Fetch(shown, {&shown, local.wstring(), 85, 85, true});
    ASSERT_NE(picture, nullptr);
    // The source is 200 x 100, so the picture is fitted to the requested size even though the
    // proportions change.
    EXPECT_EQ(ui::ImageSize(picture->Bitmap()), (ui::Size{85, 85}));
    Listener missing;
    // A missing local file is also answered with null; the listener is not left waiting.
    EXPECT_EQ(Fetch(missing, {&missing, (user.root() / "none.png").wstring(), 85, 85, true}),
              nullptr);
}

// ---- the UI thread and lifetimes

TEST_F(ImageLoaderTest, AServerThatNeverAnswersNeverHoldsUpTheUiThread) {
    ASSERT_TRUE(peers.SetBehaviour(kQrPath, R"({"hang": true})"));
    Listener listener;
    ASSERT_EQ(loader->Request(Ask(listener, kQrPath)), 0);
    // Waits for the request to be logged, so the transfer is known to be under way before the UI
    // work is timed.
    ASSERT_TRUE(ui.PumpUntil([&] { return RequestsFor(kQrPath).size() == 1; }));
    // While the transfer waits, the UI thread keeps doing its other work.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(platform::PostMessage(ui.Window(), kOtherWork, 0, 0));
    ASSERT_TRUE(ui.PumpUntil([&] { return ui.otherWorkDone == 20; }, 5s));
    EXPECT_TRUE(listener.results.empty());

    // Stopping cuts the transfer short rather than waiting out its time limit.
    const auto started = std::chrono::steady_clock::now();
    loader->Stop();
    // The bound is one second short of the transfer's time limit, so merely waiting for the limit
    // would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::seconds(KImageLoader::kDownloadTimeoutSeconds - 1));
    EXPECT_TRUE(FilesIn(cacheFolder).empty());
}

TEST_F(ImageLoaderTest, ACancelledListenerIsNeverCalled) {
    // The delay keeps the answer away until one listener has been cancelled and destroyed.
    ASSERT_TRUE(peers.SetBehaviour(kQrPath, R"({"delay": 0.5})"));
    auto gone = std::make_unique<Listener>();
    Listener stays;
    ASSERT_EQ(loader->Request(Ask(*gone, kQrPath)), 0);
    ASSERT_EQ(loader->Request(Ask(stays, kQrPath)), 0);
    // Both listeners wait for the same picture at the same size. Cancelling must remove only this
    // one and leave the download running for the other, and it must happen before the listener is
    // destroyed, since a later call would reach freed memory.
    loader->Cancel(gone.get());
    gone.reset();
    ASSERT_TRUE(ui.PumpUntil([&] { return !stays.results.empty(); }));
    EXPECT_NE(stays.Last(), nullptr);
}

TEST_F(ImageLoaderTest, AnImageViewThatGoesAwayIsNeverCalledBack) {
    LoaderContext context(loader.get());
    ASSERT_TRUE(peers.SetBehaviour(kQrPath, R"({"delay": 0.5})"));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 100);
    cairo_t* cr = cairo_create(surface);
    {
        // The tree owns the view, so the end of this block destroys the view while the delayed
        // answer is still on its way.
        ui::LayoutTree tree(nullptr);
        ASSERT_TRUE(tree.Load("<layer width=\"100\" height=\"100\"><body>"
                              "<imagedlg id=\"1\" pos=\"0,0\"/></body></layer>"));
        tree.Relayout({100, 100});
        auto* view = dynamic_cast<ui::KBkImageDlg*>(tree.FindViewById(1));
        ASSERT_NE(view, nullptr);
        view->SetViewContext(&context);
        view->SetImageUrl(peers.Url(kQrPath, false));
        tree.Paint(cr, {0, 0, 100, 100});
    }
    // A second asker of the same picture tells when the answer has come and gone.
    Listener witness;
    // Asked after the view has gone, so waiting for this answer also gives a wrong call to the
    // destroyed view time to show itself.
    ASSERT_EQ(loader->Request(Ask(witness, kQrPath)), 0);
    ASSERT_TRUE(ui.PumpUntil([&] { return !witness.results.empty(); }));
    EXPECT_NE(witness.Last(), nullptr);
    EXPECT_EQ(RequestsFor(kQrPath).size(), 1u) << "the view had asked";
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

TEST_F(ImageLoaderTest, AnImageViewShowsThePictureOnceItArrives) {
    LoaderContext context(loader.get());
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 100);
    cairo_t* cr = cairo_create(surface);
    {
        ui::LayoutTree tree(nullptr);
        ASSERT_TRUE(tree.Load("<layer width=\"100\" height=\"100\"><body>"
                              "<imagedlg id=\"1\" pos=\"0,0\" size=\"40,40\"/></body></layer>"));
        tree.Relayout({100, 100});
        auto* view = dynamic_cast<ui::KBkImageDlg*>(tree.FindViewById(1));
        ASSERT_NE(view, nullptr);
        view->SetViewContext(&context);
        view->SetImageUrl(peers.Url(kQrPath, false));
        tree.Paint(cr, {0, 0, 100, 100});
        ASSERT_TRUE(ui.PumpUntil([&] { return view->CurrentImage() != nullptr; }));
        // The picture is decoded at the size of the view, 40 x 40, not at the size stored in the
        // file.
        EXPECT_EQ(ui::ImageSize(view->CurrentImage()->Bitmap()), (ui::Size{40, 40}));
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

} // namespace
