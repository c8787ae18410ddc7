// Loading modules at run time: found functions work, missing ones are null, nothing leaks into the
// global symbol scope, and a module that cannot be bound completely is refused at load time.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "platform/module.h"
#include "support/test_support.h"

namespace {

using AnswerFn = int (*)();

TEST(Module, LoadsByFullPathAndFindsExports) {
    platform::HMODULE m = platform::LoadLibrary(TEST_MODULE);
    ASSERT_NE(m, nullptr) << dlerror();
    auto answer = reinterpret_cast<AnswerFn>(platform::GetProcAddress(m, "QnTestModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(platform::GetProcAddress(m, "QnNoSuchExport"), nullptr);
    EXPECT_EQ(platform::GetProcAddress(m, nullptr), nullptr);
    // Loading again hands back the same module.
    EXPECT_EQ(platform::LoadLibrary(TEST_MODULE), m);
}

TEST(Module, ExportsStayLocalToTheModule) {
    ASSERT_NE(platform::LoadLibrary(TEST_MODULE), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "QnTestModuleAnswer"), nullptr);
}

TEST(Module, ANullModuleFindsNothing) {
    // dlsym would search every loaded object for a null handle.
    EXPECT_NE(dlsym(RTLD_DEFAULT, "malloc"), nullptr);
    EXPECT_EQ(platform::GetProcAddress(nullptr, "malloc"), nullptr);
}

TEST(Module, UnloadableModulesGiveNull) {
    qntest::TempDir dir;
    ASSERT_TRUE(qntest::WriteFile(dir / "QuorPlayer64.dll", "MZ this is no shared object"));
    const std::string cases[] = {"", dir / "missing.dll", dir / "QuorPlayer64.dll", dir.path(), TEST_MODULE_UNRESOLVED};
    for (const auto& path : cases) EXPECT_EQ(platform::LoadLibrary(path), nullptr) << path;
}

TEST(Module, LoadsFromAKoreanDirectory) {
    qntest::TempDir dir;
    const std::string sub = dir / "플레이어 모듈";
    std::filesystem::create_directories(sub);
    std::filesystem::copy_file(TEST_MODULE, sub + "/QuorPlayer64.dll");
    platform::HMODULE m = platform::LoadLibrary(sub + "/QuorPlayer64.dll");
    ASSERT_NE(m, nullptr);
    auto answer = reinterpret_cast<AnswerFn>(platform::GetProcAddress(m, "QnTestModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
}

} // namespace
