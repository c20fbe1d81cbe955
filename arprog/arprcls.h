// The picture window and the scene-model classes it declares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/dialogs.h"
#include "platform/gui/gdi.h"
#include "platform/gui/window.h"

class bmp_t;
struct loadJob_t;

// Told how far the reading of a picture has come: rows read of rows total (0 of 0 while the
// total is not known yet). False asks the reader to stop.
using loadProgress_t = std::function<bool(std::uint32_t rowsRead, std::uint32_t rowsTotal)>;

// The hourglass, shown from the first begin to the last end however they nest.
void beginWaitCursor();
void endWaitCursor();

// Reads the analysis copy of a picture: on a worker thread, reporting through `progress`. Never
// null; the picture's own fault says when it is not usable.
std::unique_ptr<bmp_t> readPicture(const std::string& path, const loadProgress_t& progress);
// What the worker threads read with: readPicture, unless a test put a slower one in.
using pictureReader_t = std::unique_ptr<bmp_t> (*)(const std::string&, const loadProgress_t&);
extern pictureReader_t pictureReader;

// The open dialog's filter: bitmaps first (shown first), then every picture the decoding layer
// reads, in the order of its table of formats, then anything.
std::string openPictureFilter();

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
  void EvKeyDown(unsigned key, unsigned repeatCount, unsigned flags);
  void EvDropFiles(TDropInfo& drop);
  void SetCaption(const char* name);
  void EvSize(unsigned SizeType, TSize& Size);
  void EvDestroy();
  void AdjustScroller();
  void SetupFromDib(TDib* dib);
  bool LoadBitmapFile(const char* name);
  bool GetOpenBmpTitle(std::string& fileTitle);
  bool GetSaveBmpTitle(std::string& fileTitle);

  // Opens a file as if it had been chosen in the open dialog (a dropped file).
  void OpenChosen(const std::string& path);
  // A picture is being read; it replaces the one shown once read.
  bool Loading() const { return Load != nullptr; }
  // Stops waiting for the picture being read: the one shown stays.
  void CancelLoad();
  // Puts the figures of Execute, and the cross on the centre it found, over the picture.
  // status is followed by path (where out.bmp went), which is shortened first when too long.
  void ShowResult(bool crossed, std::int32_t ic, std::int32_t jc, const std::string& status,
                  const std::string& path = {});
  void SetStatus(const std::string& text, const std::string& path = {});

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

  // The cross of the last Execute, drawn until another picture is opened.
  bool Crossed = false;
  std::int32_t CrossRow = 0;
  std::int32_t CrossClm = 0;

  static const TResponseTableEntry ResponseTable[];

 private:
  void FinishLoad(const std::shared_ptr<loadJob_t>& job);
  void DrawCross(TDC& dc, const TRect& imageRect, const TRect& clientRect);

  std::shared_ptr<loadJob_t> Load;                  // the read waited for
  std::vector<std::shared_ptr<loadJob_t>> Readers;  // every read not yet joined
};

// The application: its name is the frame's caption and the name of its menu and icon.
class TArenaApp : public TApplication {
 public:
  explicit TArenaApp(const char* name);
  void InitMainWindow() override;
};
