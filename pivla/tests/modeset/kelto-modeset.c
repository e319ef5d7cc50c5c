/* A guest program for the runner's Linux window test: switches the first connected display of
 * /dev/dri/card0 to a mode of the given size through the kernel's DRM interface, shows a frame of
 * one colour in it, and keeps the mode until it is ended (SIGTERM, SIGINT). When it exits the
 * kernel gives the display back to its frame-buffer console, at the console's own mode.
 *   kelto-modeset <width> <height> [0xRRGGBB]
 * Prints "kelto-modeset: <width>x<height>" once the mode is set; a failure prints its reason and
 * exits 1. Static arm64, no libdrm. */
#include <drm/drm.h>
#include <drm/drm_mode.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

static int fail(const char* what) {
  printf("kelto-modeset: %s: %s\n", what, strerror(errno));
  fflush(stdout);
  return 1;
}

static int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ioctl(fd, request, arg);
  } while (r == -1 && (errno == EINTR || errno == EAGAIN));
  return r;
}

static volatile sig_atomic_t stop;
static void onSignal(int sig) {
  (void)sig;
  stop = 1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    printf("kullanım: kelto-modeset <genişlik> <yükseklik> [0xRRGGBB]\n");
    return 2;
  }
  const uint32_t width = (uint32_t)strtoul(argv[1], NULL, 10), height = (uint32_t)strtoul(argv[2], NULL, 10);
  const uint32_t colour = argc > 3 ? (uint32_t)strtoul(argv[3], NULL, 16) : 0xC02060;
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  const int fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail("/dev/dri/card0");

  struct drm_mode_card_res res;
  memset(&res, 0, sizeof res);
  if (xioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res)) return fail("GETRESOURCES");
  if (res.count_crtcs == 0 || res.count_connectors == 0) {
    errno = ENODEV;
    return fail("no CRTC or connector");
  }
  uint32_t* crtcs = calloc(res.count_crtcs, sizeof *crtcs);
  uint32_t* connectors = calloc(res.count_connectors, sizeof *connectors);
  const uint32_t crtcCount = res.count_crtcs, connectorCount = res.count_connectors;
  memset(&res, 0, sizeof res);
  res.crtc_id_ptr = (uintptr_t)crtcs;
  res.count_crtcs = crtcCount;
  res.connector_id_ptr = (uintptr_t)connectors;
  res.count_connectors = connectorCount;
  if (xioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res)) return fail("GETRESOURCES");

  struct drm_mode_modeinfo chosen;
  uint32_t connectorID = 0, encoderID = 0;
  for (uint32_t i = 0; i < connectorCount && !connectorID; ++i) {
    struct drm_mode_get_connector conn;
    memset(&conn, 0, sizeof conn);
    conn.connector_id = connectors[i];
    if (xioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn)) return fail("GETCONNECTOR");
    if (conn.connection != 1 || conn.count_modes == 0) continue;
    struct drm_mode_modeinfo* modes = calloc(conn.count_modes, sizeof *modes);
    const uint32_t modeCount = conn.count_modes;
    conn.modes_ptr = (uintptr_t)modes;
    conn.count_props = 0;
    conn.count_encoders = 0;
    if (xioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn)) return fail("GETCONNECTOR");
    for (uint32_t m = 0; m < modeCount && m < conn.count_modes; ++m) {
      if (modes[m].hdisplay == width && modes[m].vdisplay == height) {
        chosen = modes[m];
        connectorID = conn.connector_id;
        encoderID = conn.encoder_id;
        break;
      }
    }
    free(modes);
  }
  if (!connectorID) {
    printf("kelto-modeset: no connected display offers %ux%u\n", width, height);
    return 1;
  }
  uint32_t crtcID = crtcs[0];
  if (encoderID) {
    struct drm_mode_get_encoder enc;
    memset(&enc, 0, sizeof enc);
    enc.encoder_id = encoderID;
    if (xioctl(fd, DRM_IOCTL_MODE_GETENCODER, &enc) == 0 && enc.crtc_id) crtcID = enc.crtc_id;
  }

  struct drm_mode_create_dumb dumb;
  memset(&dumb, 0, sizeof dumb);
  dumb.width = width;
  dumb.height = height;
  dumb.bpp = 32;
  if (xioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &dumb)) return fail("CREATE_DUMB");
  struct drm_mode_fb_cmd fb;
  memset(&fb, 0, sizeof fb);
  fb.width = width;
  fb.height = height;
  fb.pitch = dumb.pitch;
  fb.bpp = 32;
  fb.depth = 24;
  fb.handle = dumb.handle;
  if (xioctl(fd, DRM_IOCTL_MODE_ADDFB, &fb)) return fail("ADDFB");
  struct drm_mode_map_dumb map;
  memset(&map, 0, sizeof map);
  map.handle = dumb.handle;
  if (xioctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map)) return fail("MAP_DUMB");
  uint8_t* pixels = mmap(NULL, dumb.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)map.offset);
  if (pixels == MAP_FAILED) return fail("mmap");
  for (uint32_t y = 0; y < height; ++y) {
    uint32_t* row = (uint32_t*)(pixels + (size_t)y * dumb.pitch);
    for (uint32_t x = 0; x < width; ++x) row[x] = colour;  /* XRGB8888 */
  }

  struct drm_mode_crtc crtc;
  memset(&crtc, 0, sizeof crtc);
  crtc.crtc_id = crtcID;
  crtc.fb_id = fb.fb_id;
  crtc.set_connectors_ptr = (uintptr_t)&connectorID;
  crtc.count_connectors = 1;
  crtc.mode = chosen;
  crtc.mode_valid = 1;
  if (xioctl(fd, DRM_IOCTL_MODE_SETCRTC, &crtc)) return fail("SETCRTC");
  /* The whole frame buffer once more, for drivers that only send what is marked dirty. */
  struct drm_mode_fb_dirty_cmd dirty;
  memset(&dirty, 0, sizeof dirty);
  dirty.fb_id = fb.fb_id;
  xioctl(fd, DRM_IOCTL_MODE_DIRTYFB, &dirty);
  printf("kelto-modeset: %ux%u\n", width, height);
  fflush(stdout);

  while (!stop) pause();
  close(fd);
  printf("kelto-modeset: bitti\n");
  fflush(stdout);
  return 0;
}
