// The binding's layouts and entry-point shapes checked against Debian's virglrenderer header
// (libvirglrenderer-dev), which the binding itself never includes.
#define VIRGL_RENDERER_UNSTABLE_APIS 1
#include <gtest/gtest.h>
#include <virgl/virglrenderer.h>

#include <cstddef>
#include <type_traits>

#include "vmm/gpu3d/VirglBinding.h"

namespace davoz {
namespace {

namespace A = VirglABI;

// These checks run at compile time, so a header that disagrees with the binding stops the build
// before any test starts. The binding knows the callback table as a size and byte offsets, which
// the compiler can't otherwise tie to the real structure: a moved field would put a function
// pointer in the wrong slot at run time.
static_assert(sizeof(virgl_renderer_callbacks) == A::callbacksSize);
static_assert(offsetof(virgl_renderer_callbacks, version) == A::cbOffVersion);
static_assert(offsetof(virgl_renderer_callbacks, write_fence) == A::cbOffWriteFence);
static_assert(offsetof(virgl_renderer_callbacks, write_context_fence) ==
              A::cbOffWriteContextFence);
// A matching offset says nothing about the signature. is_same_v compares the whole function
// pointer type, so a changed parameter or return type is caught even when the slot stays put.
static_assert(std::is_same_v<decltype(virgl_renderer_callbacks::write_fence),
                             A::WriteFenceCallback>);
static_assert(std::is_same_v<decltype(virgl_renderer_callbacks::write_context_fence),
                             A::WriteContextFenceCallback>);

using BlobArgs = virgl_renderer_resource_create_blob_args;
// Size and offsets catch different changes. A field appended at the end can alter the size and
// leave the offsets alone, while swapping two neighbours of equal width, such as blob_mem and
// blob_flags, keeps the size and shows up in the offsets alone.
static_assert(sizeof(BlobArgs) == A::blobArgsSize);
static_assert(offsetof(BlobArgs, res_handle) == A::blobOffResHandle);
static_assert(offsetof(BlobArgs, ctx_id) == A::blobOffCtxID);
static_assert(offsetof(BlobArgs, blob_mem) == A::blobOffBlobMem);
static_assert(offsetof(BlobArgs, blob_flags) == A::blobOffBlobFlags);
static_assert(offsetof(BlobArgs, blob_id) == A::blobOffBlobID);
static_assert(offsetof(BlobArgs, size) == A::blobOffSize);
static_assert(offsetof(BlobArgs, iovecs) == A::blobOffIovecs);
static_assert(offsetof(BlobArgs, num_iovs) == A::blobOffNumIovs);

// The binding repeats the header's macros as its own constants. A wrong bit would still compile
// and would ask the library for something else, so the values are compared one by one.
static_assert(A::flagUseEGL == VIRGL_RENDERER_USE_EGL);
static_assert(A::flagThreadSync == VIRGL_RENDERER_THREAD_SYNC);
static_assert(A::flagUseGLX == VIRGL_RENDERER_USE_GLX);
static_assert(A::flagUseSurfaceless == VIRGL_RENDERER_USE_SURFACELESS);
static_assert(A::flagUseGLES == VIRGL_RENDERER_USE_GLES);
static_assert(A::flagUseExternalBlob == VIRGL_RENDERER_USE_EXTERNAL_BLOB);
static_assert(A::flagVenus == VIRGL_RENDERER_VENUS);
static_assert(A::flagNoVirgl == VIRGL_RENDERER_NO_VIRGL);
static_assert(A::flagAsyncFenceCB == VIRGL_RENDERER_ASYNC_FENCE_CB);
static_assert(A::flagRenderServer == VIRGL_RENDERER_RENDER_SERVER);
static_assert(A::contextFlagCapsetIDMask == VIRGL_RENDERER_CONTEXT_FLAG_CAPSET_ID_MASK);
static_assert(A::fenceFlagMergeable == VIRGL_RENDERER_FENCE_FLAG_MERGEABLE);
static_assert(A::blobMemGuest == VIRGL_RENDERER_BLOB_MEM_GUEST);
static_assert(A::blobMemHost3D == VIRGL_RENDERER_BLOB_MEM_HOST3D);
static_assert(A::blobMemHost3DGuest == VIRGL_RENDERER_BLOB_MEM_HOST3D_GUEST);
static_assert(A::blobMemGuestVRAM == VIRGL_RENDERER_BLOB_MEM_GUEST_VRAM);
static_assert(A::blobFlagUseMappable == VIRGL_RENDERER_BLOB_FLAG_USE_MAPPABLE);
static_assert(A::blobFlagUseShareable == VIRGL_RENDERER_BLOB_FLAG_USE_SHAREABLE);
static_assert(A::blobFlagUseCrossDevice == VIRGL_RENDERER_BLOB_FLAG_USE_CROSS_DEVICE);
static_assert(A::mapCacheMask == VIRGL_RENDERER_MAP_CACHE_MASK);

// The C shapes the binding resolves by name.
template <class Expected, class Actual>
constexpr bool same(Actual) {
  // The argument's value is unused: its deduced type is what counts. Expected is given by the
  // caller, and passing &function makes Actual the header's function pointer type.
  return std::is_same_v<Expected, Actual>;
}
// A symbol looked up by name carries no type, so a wrong pointer type would go unnoticed until the
// call passed bad arguments. Comparing with the header's prototypes moves that error to the build.
static_assert(same<A::CleanupFn>(&virgl_renderer_cleanup));
static_assert(same<A::GetCapSetFn>(&virgl_renderer_get_cap_set));
static_assert(same<A::FillCapsFn>(&virgl_renderer_fill_caps));
static_assert(same<A::ContextCreateWithFlagsFn>(&virgl_renderer_context_create_with_flags));
static_assert(same<A::ContextDestroyFn>(&virgl_renderer_context_destroy));
static_assert(same<A::SubmitCmdFn>(&virgl_renderer_submit_cmd));
static_assert(same<A::ContextCreateFenceFn>(&virgl_renderer_context_create_fence));
static_assert(same<A::CreateFenceFn>(&virgl_renderer_create_fence));
static_assert(same<A::ResourceMapFn>(&virgl_renderer_resource_map));
static_assert(same<A::ResourceUnmapFn>(&virgl_renderer_resource_unmap));
static_assert(same<A::ResourceGetMapInfoFn>(&virgl_renderer_resource_get_map_info));
static_assert(same<A::CtxAttachResourceFn>(&virgl_renderer_ctx_attach_resource));
static_assert(same<A::CtxDetachResourceFn>(&virgl_renderer_ctx_detach_resource));
static_assert(same<A::ResourceUnrefFn>(&virgl_renderer_resource_unref));
static_assert(same<A::PollFn>(&virgl_renderer_poll));
static_assert(same<A::ContextPollFn>(&virgl_renderer_context_poll));

TEST(VirglLayout, TheHeaderAgreesWithTheBinding) {
  // The checks are the static_asserts above; reaching here means they held. Two entry points
  // take a structure through a pointer that the binding passes untyped: the callback table and
  // the blob argument block.
  using Init = int (*)(void*, int, virgl_renderer_callbacks*);
  using CreateBlob = int (*)(const BlobArgs*);
  // The expected type is spelled out here with the header's own structures, because the binding's
  // untyped parameter could not compare equal. The extra parentheses keep the preprocessor from
  // taking the comma between the template arguments as a macro separator. A mismatch here fails
  // the test, not the build.
  EXPECT_TRUE((std::is_same_v<decltype(&virgl_renderer_init), Init>));
  EXPECT_TRUE((std::is_same_v<decltype(&virgl_renderer_resource_create_blob), CreateBlob>));
}

}  // namespace
}  // namespace davoz

#undef VIRGL_RENDERER_UNSTABLE_APIS
