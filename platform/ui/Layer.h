#pragma once
// Images and layers. An NSImage is a CPU picture of premultiplied BGRA pixels. A layer draws,
// in order: its background colour or gradient, its contents (an image or a shared surface,
// scaled into its bounds, optionally only the part given by contentsRect), its border, all
// clipped to its rounded corners when masksToBounds is set; then its sublayers; all within its
// mask's opaque area.
//
// A surface is drawn from its own memory while a read lock is held: 4-byte BGRX pixels are
// wrapped as they stand (no copy); the picture on screen follows the surface's pixels at the
// next display of the layer (setNeedsDisplay or setContentsChanged).
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/geometry/CGGeometry.h"
#include "platform/ui/Animation.h"
#include "platform/surface/IOSurface.h"

namespace ui {

struct NSColor {
  double red = 0, green = 0, blue = 0, alpha = 1;
  bool operator==(const NSColor&) const = default;
  static NSColor clear() { return {0, 0, 0, 0}; }
  static NSColor black() { return {0, 0, 0, 1}; }
  static NSColor white() { return {1, 1, 1, 1}; }
};

class NSImage {
 public:
  // Premultiplied BGRA pixels, rows bytesPerRow apart; `size` is in points (the pixel size
  // over the image's scale).
  NSImage(int pixelsWide, int pixelsHigh, std::vector<uint8_t> bgra, int bytesPerRow = 0);
  static std::shared_ptr<NSImage> filled(int width, int height, NSColor color);

  int pixelsWide() const { return width_; }
  int pixelsHigh() const { return height_; }
  int bytesPerRow() const { return bytesPerRow_; }
  CGSize size() const { return size_; }
  void setSize(CGSize size) { size_ = size; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::string accessibilityDescription;
  bool isTemplate = false;

 private:
  int width_, height_, bytesPerRow_;
  CGSize size_;
  std::vector<uint8_t> bytes_;
};

// How a layer samples its contents when they are drawn at another size than their pixels.
inline constexpr const char* kCAFilterNearest = "nearest";
inline constexpr const char* kCAFilterLinear = "linear";
inline constexpr const char* kCAFilterTrilinear = "trilinear";

// How a layer fits its contents into its bounds: stretched to them, whole within them (centred,
// proportions kept), or filling them (centred, proportions kept, the overflow cut off).
inline constexpr const char* kCAGravityResize = "resize";
inline constexpr const char* kCAGravityResizeAspect = "resizeAspect";
inline constexpr const char* kCAGravityResizeAspectFill = "resizeAspectFill";

// A change of what a layer draws shown as a transition instead of at once. The fade dissolves
// the picture drawn when the transition is added into what the layer draws from then on, over
// the duration on the loop's clock, paced by the timing function (none: linear).
inline constexpr const char* kCATransitionFade = "fade";
struct CATransition {
  std::string type = kCATransitionFade;
  double duration = 0.25;
  std::optional<CAMediaTimingFunction> timingFunction;
};
struct LayerTransition;

class CALayer : public std::enable_shared_from_this<CALayer> {
 public:
  using Contents = std::variant<std::monostate, std::shared_ptr<NSImage>,
                                std::shared_ptr<surface::IOSurface>>;
  static std::shared_ptr<CALayer> make() { return std::shared_ptr<CALayer>(new CALayer()); }
  virtual ~CALayer() = default;

  const Contents& contents() const { return contents_; }
  void setContents(Contents contents);
  // The surface's pixels changed: show them at the next display.
  void setContentsChanged();

  CGRect frame() const { return frame_; }
  void setFrame(CGRect frame);
  CGRect bounds() const { return CGRect(0, 0, frame_.width(), frame_.height()); }

  // The part of the contents shown, in unit coordinates from the contents' top left (0,0 to
  // 1,1 is all of it).
  CGRect contentsRect = CGRect(0, 0, 1, 1);
  // The filter used when the contents are drawn larger than their pixels (magnification) or
  // smaller (minification). Trilinear is drawn as linear: there are no mipmaps here.
  std::string magnificationFilter = kCAFilterLinear;
  std::string minificationFilter = kCAFilterLinear;
  std::string contentsGravity = kCAGravityResize;
  std::optional<NSColor> backgroundColor;
  double cornerRadius = 0;
  double borderWidth = 0;
  NSColor borderColor = NSColor::black();
  bool masksToBounds = false;
  // The model values; set through setOpacity and setBackgroundColor inside an animation group or
  // a transaction that animates, what is drawn follows over its duration.
  float opacity = 1;
  void setOpacity(float value);
  void setBackgroundColor(std::optional<NSColor> color);
  // What is drawn now (the model value, or a step of an animation towards it).
  float presentationOpacity() const { return drawnOpacity_.value_or(opacity); }
  std::optional<NSColor> presentationBackgroundColor() const {
    return drawnBackground_ ? *drawnBackground_ : backgroundColor;
  }
  bool hidden = false;

  // A shadow drawn below the layer, in the shape of what the layer draws: blurred by
  // shadowRadius and moved by shadowOffset (points, y upwards); none while shadowOpacity is 0.
  NSColor shadowColor = NSColor::black();
  float shadowOpacity = 0;
  double shadowRadius = 3;
  CGSize shadowOffset{0, -3};
  // The line of the border: lengths of dash and gap in turn, from lineDashPhase; empty is solid.
  std::vector<double> borderDashPattern;
  double borderDashPhase = 0;
  // A layer whose alpha decides where this one shows; its frame is in this layer's bounds.
  std::shared_ptr<CALayer> mask;
  // Drawn over the contents in order, each at its frame (origin at the lower left).
  std::vector<std::shared_ptr<CALayer>> sublayers;
  void addSublayer(const std::shared_ptr<CALayer>& layer) { sublayers.push_back(layer); }

  // Gradient layers: colours spread evenly (or at `locations`) from startPoint to endPoint in
  // unit coordinates.
  std::vector<NSColor> gradientColors;
  std::vector<double> gradientLocations;
  CGPoint startPoint{0.5, 0};
  CGPoint endPoint{0.5, 1};

  void setNeedsDisplay();
  // Starts a transition from what the layer draws now; one added under the same key (or while
  // another runs) takes over from the picture drawn at that moment. Only the fade is known: a
  // transition of another type changes the picture at once.
  void addAnimation(const CATransition& transition, const std::string& key);
  // The keys of the transitions still running (tests read them).
  std::vector<std::string> animationKeys() const;
  void removeAllAnimations();
  // Who shows this layer (the owning view); told when it must be drawn again.
  void setDisplayHandler(std::function<void()> handler) { onDisplay_ = std::move(handler); }
  // Told after each draw of this layer how long it took, in nanoseconds of the host's
  // monotonic clock (a frame timing); called on the main thread.
  std::function<void(uint64_t ns)> onDrawn;

  // What the last draw read, for tests and benchmarks: the start of the pixel memory the contents
  // were drawn from, how many times contents were copied before drawing (always 0 for BGRX
  // surfaces), and how many draws there were.
  const uint8_t* lastDrawnPixels() const { return lastDrawnPixels_; }
  uint64_t contentCopies() const { return contentCopies_; }
  uint64_t drawCount() const { return drawCount_; }

 protected:
  CALayer() = default;

 private:
  friend struct LayerPainter;
  Contents contents_;
  CGRect frame_;
  std::optional<float> drawnOpacity_;
  std::optional<std::optional<NSColor>> drawnBackground_;
  uint64_t opacityGeneration_ = 0, backgroundGeneration_ = 0;
  std::function<void()> onDisplay_;
  std::shared_ptr<LayerTransition> transition_;
  const uint8_t* lastDrawnPixels_ = nullptr;
  uint64_t contentCopies_ = 0;
  uint64_t drawCount_ = 0;
};

// A layer that draws a gradient (the base layer draws one whenever gradientColors is set).
class CAGradientLayer : public CALayer {
 public:
  static std::shared_ptr<CAGradientLayer> make() {
    return std::shared_ptr<CAGradientLayer>(new CAGradientLayer());
  }
};

}  // namespace ui
