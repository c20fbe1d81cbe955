// The picture window and the scene-model classes it declares.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gui/dialogs.h"
#include "platform/gui/gdi.h"
#include "platform/gui/window.h"

class bmp_t;

// Command ids.
inline constexpr unsigned CM_FIT = 301;
inline constexpr unsigned CM_EXECUTE = 303;
inline constexpr unsigned CM_PICTOPEN = 304;

// ---------------------------------------------------------------------------------------------
// Scene model: an arena of nodes, edges, textures and curves that refer to each other by number.

struct NodeList {
  std::int32_t number = 0;
  NodeList* next = nullptr;
};
struct EdgeList {
  std::int32_t number = 0;
  EdgeList* next = nullptr;
};
struct TextureList {
  std::int32_t number = 0;
  TextureList* next = nullptr;
};
struct CurveList {
  std::int32_t number = 0;
  CurveList* next = nullptr;
};

class Node {
 public:
  Node();
  // Puts the number at the end of its list unless it is there already.
  void AddEdge(std::int32_t edge);
  void AddTexture(std::int32_t texture);

  char Name[60];
  TextureList* NodeTextureList;
  EdgeList* EdgeHead;
  std::int32_t flag;
};

class Edge {
 public:
  Edge();
  void AddCurve(std::int32_t curve);

  std::int32_t FromNode;
  std::int32_t ToNode;
  std::int32_t flag;
  CurveList* CurveHead;
};

class Texture {
 public:
  Texture();
  void AddNode(std::int32_t node);

  char Name[60];
  std::int32_t Volume;
  float Average[3];
  float Covar_R_R, Covar_R_G, Covar_R_B, Covar_G_G, Covar_G_B, Covar_B_B;
  std::int32_t flag;
  NodeList* NodeHead;
};

class Curve {
 public:
  Curve();

  std::int32_t EdgeNumber;
  float s_min, s_max;
  float x_0, x_1, x_cos, x_sin;
  float y_0, y_1, y_cos, y_sin;
  float z_0, z_1, z_cos, z_sin;
  std::int32_t flag;
};

class Arena {
 public:
  Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // Releases the four arrays; the list cells hanging off their elements are not reached.
  ~Arena();

  std::int32_t AddCount;
  std::int32_t NumberOfNodes;
  std::int32_t NumberOfEdges;
  std::int32_t NumberOfCurves;
  std::int32_t NumberOfTextures;
  Node* NodeArray;
  Edge* EdgeArray;
  Texture* TextureArray;
  Curve* CurveArray;
};

// ---------------------------------------------------------------------------------------------
// The picture window: the main frame's client, owner of the open picture's display copy (Dib)
// and analysis copy (VirtPict).

class TArenaWindow : virtual public TWindow {
 public:
  TArenaWindow();
  ~TArenaWindow() override;

  const char* GetClassName() override;
  void GetWindowClass(WNDCLASS& wndClass) override;
  bool CanClose() override;
  void Paint(TDC& dc, bool erase, TRect& rect) override;
  bool Find(TEventInfo& eventInfo, TEqualOperator equal = nullptr) override;

  void CmPictOpen();
  void CmVirtOpen();
  void CmFit();
  void CeFit(TCommandEnabler& ce);
  void CmExecute();  // the measurement's, in balance/
  void SetCaption(const char* name);
  void EvSize(unsigned SizeType, TSize& Size);
  void EvDestroy();
  void AdjustScroller();
  void SetupFromDib(TDib* dib);
  bool LoadBitmapFile(const char* name);
  bool GetOpenBmpTitle(std::string& fileTitle);
  bool GetSaveBmpTitle(std::string& fileTitle);

  std::string PictName;  // as the caption shows it
  std::string VPictName;
  std::string GraphName;
  Arena* WinArena;
  TDib* Dib;
  bmp_t* VirtPict;
  Arena* OutArena;
  TDib* OutDib;
  bmp_t* OutVirtPict;
  TBrush* BkgndBrush;
  long Rop;
  std::int32_t PixelWidth;
  std::int32_t PixelHeight;
  int Fit;

  static const TResponseTableEntry ResponseTable[];
};

// The application: its name is the frame's caption and the name of its menu and icon.
class TArenaApp : public TApplication {
 public:
  explicit TArenaApp(const char* name);
  void InitMainWindow() override;
};
