/*
 * Checks the registry against bundles laid out in a scratch folder: what registration records, how
 * a default handler is picked and how failures come back as status values. The tests register
 * bundle paths and then ask by path, identifier, content type, extension or scheme. A chosen
 * handler answers first, and without one the first claimant by path does. One test works on the
 * same registry folder from a second process, so changes have to travel through that folder and
 * not stay in memory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/testing/ScratchDir.h"
#include "platform/workspace/ApplicationRegistry.h"
#include "platform/workspace/tests/BundleFixture.h"

using namespace workspace;
using nlohmann::json;
using workspace::testing::writeBundle;

namespace {

// Braces decide the JSON shape: a list made up of pairs that start with a string becomes an
// object, any other list an array. The extra braces around the document and URL types therefore
// make an array holding one dictionary. Extensions are given once as an array and once as a bare
// string, and both forms must be read.
json viewerInfo(const std::string& id) {
  return {{"CFBundleIdentifier", id},
          {"CFBundleName", "Görüntüleyici"},
          {"CFBundleExecutable", "viewer"},
          {"CFBundleDocumentTypes",
           {{{"CFBundleTypeRole", "Viewer"}, {"LSItemContentTypes", {"com.Example.Doc", "public.plain-text"}}}}},
          {"CFBundleURLTypes", {{{"CFBundleURLSchemes", {"ZoomMtg", "web+shop"}}}}},
          {"UTImportedTypeDeclarations",
           {{{"UTTypeIdentifier", "com.example.doc"},
             {"UTTypeTagSpecification", {{"public.filename-extension", {"exd", "EXD2"}}}}},
            {{"UTTypeIdentifier", "com.example.single"},
             {"UTTypeTagSpecification", {{"public.filename-extension", "one"}}}}}}};
}

// Runs the registry tool on `folder` with the arguments (paths without single quotes).
std::string tool(const std::string& folder, const std::string& args) {
  // The single quotes keep a path with spaces in one piece for the shell that popen starts; `args`
  // goes in as it stands, so callers quote the paths in it.
  std::string command = std::string("'") + WORKSPACE_REGISTRY_TOOL + "' '" + folder + "' " + args;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// `dir` has to be declared before `registry`: members are built in order, and the registry's
// folder is derived from it.
struct RegistryTest : ::testing::Test {
  base::testing::ScratchDir dir{"workspace-registry"};
  ApplicationRegistry registry{dir / "registry"};
};

TEST_F(RegistryTest, RegistrationRecordsWhatTheBundleClaims) {
  std::string app = writeBundle(dir.path(), "Viewer", viewerInfo("com.example.Viewer"));
  // The trailing slash must not end up in the record: the lookup below uses the path without it
  // and has to find the same bundle.
  EXPECT_EQ(registry.registerURL(app + "/", true), ApplicationRegistry::kOK);

  auto r = registry.applicationAt(app);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, app);
  EXPECT_EQ(r->bundleID, "com.example.Viewer");
  EXPECT_EQ(r->name, "Görüntüleyici");
  EXPECT_EQ(r->executable, app + "/Contents/MacOS/viewer");
  // Types and schemes are recorded in lower case and in the order declared: com.Example.Doc
  // becomes com.example.doc, and ZoomMtg becomes zoommtg.
  EXPECT_EQ(r->contentTypes, (std::vector<std::string>{"com.example.doc", "public.plain-text"}));
  EXPECT_EQ(r->urlSchemes, (std::vector<std::string>{"zoommtg", "web+shop"}));
  EXPECT_EQ(registry.applicationForBundleIdentifier("COM.EXAMPLE.VIEWER"), r);
  EXPECT_EQ(registry.applications(), std::vector<ApplicationRecord>{*r});

  EXPECT_EQ(registry.contentTypeForExtension("EXD"), "com.example.doc");
  EXPECT_EQ(registry.contentTypeForExtension("exd2"), "com.example.doc");
  EXPECT_EQ(registry.contentTypeForExtension("one"), "com.example.single");
  EXPECT_EQ(registry.contentTypeForExtension("exe"), "com.microsoft.windows-executable");
  EXPECT_EQ(registry.contentTypeForExtension("nothing"), std::nullopt);

  // Registering again refreshes the record; without update it is forgotten.
  writeBundle(dir.path(), "Viewer", {{"CFBundleIdentifier", "com.example.viewer2"}});
  EXPECT_EQ(registry.registerURL(app, true), ApplicationRegistry::kOK);
  // The path identifies a record, so the new identifier replaces the old one and no second entry
  // appears.
  EXPECT_EQ(registry.applications().size(), 1u);
  EXPECT_EQ(registry.applicationAt(app)->bundleID, "com.example.viewer2");
  EXPECT_EQ(registry.registerURL(app, false), ApplicationRegistry::kOK);
  EXPECT_TRUE(registry.applications().empty());
}

TEST_F(RegistryTest, OnlyApplicationBundlesWithAnIdentifierAreRegistered) {
  std::filesystem::create_directories(dir / "NoID.app/Contents");
  std::filesystem::create_directories(dir / "folder");
  // Three different reasons give the same status: no Info.plist, a folder without the .app ending,
  // and a path that does not exist.
  for (std::string path : {dir / "NoID.app", dir / "folder", dir / "Missing.app"})
    EXPECT_EQ(registry.registerURL(path, true), ApplicationRegistry::kApplicationNotFound) << path;
  EXPECT_TRUE(registry.applications().empty());
}

TEST_F(RegistryTest, DefaultHandlers) {
  std::string viewer = writeBundle(dir.path(), "Viewer", viewerInfo("com.example.viewer"));
  // Editor is on disk from here on but not registered until later, which is why the first attempt
  // to choose it fails.
  std::string editor = writeBundle(dir.path(), "Editor", viewerInfo("com.example.editor"));
  ASSERT_EQ(registry.registerURL(viewer, true), 0);

  // Nobody chosen: the first claimant by path; nothing for a type nobody claims.
  EXPECT_EQ(registry.defaultHandlerForContentType("com.example.doc"), "com.example.viewer");
  EXPECT_EQ(registry.defaultHandlerForURLScheme("ZOOMMTG"), "com.example.viewer");
  EXPECT_EQ(registry.defaultHandlerForContentType("com.other"), std::nullopt);

  // A handler must be registered before it can be chosen.
  EXPECT_EQ(registry.setDefaultHandlerForContentType("com.example.doc", "com.example.editor"),
            ApplicationRegistry::kApplicationNotFound);
  ASSERT_EQ(registry.registerURL(editor, true), 0);
  EXPECT_EQ(registry.defaultHandlerForContentType("com.example.doc"), "com.example.editor")
      << "Editor.app sorts before Viewer.app";
  // Type and identifier are both matched without regard to case, and the stored choice now
  // outranks the order by path.
  EXPECT_EQ(registry.setDefaultHandlerForContentType("Com.Example.Doc", "COM.example.viewer"), 0);
  EXPECT_EQ(registry.defaultHandlerForContentType("com.example.doc"), "com.example.viewer");
  EXPECT_EQ(registry.setDefaultHandlerForURLScheme("zoommtg", "com.example.viewer"), 0);
  EXPECT_EQ(registry.defaultHandlerForURLScheme("zoommtg"), "com.example.viewer");
  // A type nobody claims can still be given a handler.
  EXPECT_EQ(registry.setDefaultHandlerForContentType("com.other", "com.example.editor"), 0);
  EXPECT_EQ(registry.defaultHandlerForContentType("com.other"), "com.example.editor");

  // A chosen handler whose bundle is gone no longer answers; a claimant does.
  std::filesystem::remove_all(viewer);
  // Nothing is unregistered here: deleting the folder is enough, so a lookup has to notice that
  // the bundle is gone. The stored choice of com.example.viewer is passed over for Editor, the
  // claimant that remains.
  EXPECT_EQ(registry.defaultHandlerForContentType("com.example.doc"), "com.example.editor");
  EXPECT_EQ(registry.applicationForBundleIdentifier("com.example.viewer"), std::nullopt);
}

TEST_F(RegistryTest, AnotherProcessSeesRegistrationsAndDefaults) {
  std::string viewer = writeBundle(dir.path(), "Viewer", viewerInfo("com.example.viewer"));
  std::string editor = writeBundle(dir.path(), "Editor", viewerInfo("com.example.editor"));
  std::string folder = registry.folder();

  // The tool writes to the folder while `registry` already exists in this process; the next lookup
  // must see the change without a new object being made.
  EXPECT_EQ(tool(folder, "register '" + viewer + "'"), "0\n");
  EXPECT_EQ(registry.applicationAt(viewer)->bundleID, "com.example.viewer");
  ASSERT_EQ(registry.registerURL(editor, true), 0);
  EXPECT_EQ(tool(folder, "default com.example.doc"), "com.example.editor\n");

  EXPECT_EQ(registry.setDefaultHandlerForContentType("com.example.doc", "com.example.viewer"), 0);
  EXPECT_EQ(tool(folder, "default com.example.doc"), "com.example.viewer\n");
  EXPECT_EQ(tool(folder, "set-default com.example.doc com.example.editor"), "0\n");
  EXPECT_EQ(registry.defaultHandlerForContentType("com.example.doc"), "com.example.editor");
}

TEST_F(RegistryTest, UnwritableRegistryIsReportedNotThrown) {
  std::string viewer = writeBundle(dir.path(), "Viewer", viewerInfo("com.example.viewer"));
  // A plain file where the registry's folder should be: no user, root included, can write there.
  std::ofstream(dir / "blocked") << "x";
  ApplicationRegistry blocked(dir / "blocked/registry");
  // Registration reports the trouble as a status, while lookups on the same unusable folder answer
  // as an empty registry would.
  EXPECT_EQ(blocked.registerURL(viewer, true), ApplicationRegistry::kRegistryUnavailable);
  EXPECT_TRUE(blocked.applications().empty());
  EXPECT_EQ(blocked.defaultHandlerForContentType("com.example.doc"), std::nullopt);
}

}  // namespace
