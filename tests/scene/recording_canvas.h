// A Canvas that records every call, with a fixed text metric (half the text size per
// rune), so that scene tests can check geometry without a renderer.
#pragma once

#include <string>
#include <vector>

#include "scene/scene.h"

namespace scene {

struct CanvasOp {
  enum Kind { FillRect, FillEllipse, FillCircle, PaintImage, MeasureText, DrawText };
  Kind kind = FillRect;
  Rect rect;  // FillRect, FillEllipse; the clip of PaintImage
  Color color;
  Point centre;  // FillCircle
  float radius = 0;
  Image image;  // PaintImage
  Affine xf;
  TextStyle style;  // MeasureText, DrawText
  std::string text;
  std::string shown;  // the text as laid out (cut with an ellipsis when too wide)
  Point origin;
  int maxWidth = 0, maxHeight = 0;
  int width = 0;  // MeasureText's answer
};

class RecordingCanvas : public Canvas {
 public:
  void FillRect(const Rect& r, Color c) override;
  void FillEllipse(const Rect& r, Color c) override;
  void FillCircle(Point centre, float radius, Color c) override;
  void PaintImage(const Image& img, const Affine& xf, const Rect& clip) override;
  int MeasureText(const TextStyle& style, std::string_view text, int maxWidth, int maxHeight) override;
  void DrawText(const TextStyle& style, std::string_view text, Point origin, int maxWidth, int maxHeight,
                Color c) override;

  std::vector<CanvasOp> Of(CanvasOp::Kind k) const;
  std::vector<CanvasOp> ops;

 private:
  CanvasOp& add(CanvasOp::Kind k);
};

// The recording canvas's text metric: the one line text would show within maxWidth
// and its width.
std::pair<std::string, int> fakeLayout(const TextStyle& style, std::string_view text, int maxWidth);

}  // namespace scene
