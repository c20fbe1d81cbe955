// The scene model's elements. No operation of the program makes an arena yet; the window
// only releases the ones it would hold.
#include "arprog/arprcls.h"

namespace {
// Appends a cell for `number` unless the list holds it already.
template <class Cell>
void addNumber(Cell*& head, std::int32_t number) {
  Cell** at = &head;
  for (; *at; at = &(*at)->next)
    if ((*at)->number == number) return;
  *at = new Cell{number, nullptr};
}
}  // namespace

Node::Node() : Name{}, NodeTextureList(nullptr), EdgeHead(nullptr), flag(0) {}
void Node::AddEdge(std::int32_t edge) {
  addNumber(EdgeHead, edge);
}
void Node::AddTexture(std::int32_t texture) {
  addNumber(NodeTextureList, texture);
}

Edge::Edge() : FromNode(0), ToNode(0), flag(0), CurveHead(nullptr) {}
void Edge::AddCurve(std::int32_t curve) {
  addNumber(CurveHead, curve);
}

Texture::Texture()
    : Name{},
      Volume(0),
      Average{},
      Covar_R_R(0),
      Covar_R_G(0),
      Covar_R_B(0),
      Covar_G_G(0),
      Covar_G_B(0),
      Covar_B_B(0),
      flag(0),
      NodeHead(nullptr) {}
void Texture::AddNode(std::int32_t node) {
  addNumber(NodeHead, node);
}

Curve::Curve()
    : EdgeNumber(0),
      s_min(0),
      s_max(0),
      x_0(0),
      x_1(0),
      x_cos(0),
      x_sin(0),
      y_0(0),
      y_1(0),
      y_cos(0),
      y_sin(0),
      z_0(0),
      z_1(0),
      z_cos(0),
      z_sin(0),
      flag(0) {}

Arena::Arena()
    : AddCount(0),
      NumberOfNodes(0),
      NumberOfEdges(0),
      NumberOfCurves(0),
      NumberOfTextures(0),
      NodeArray(nullptr),
      EdgeArray(nullptr),
      TextureArray(nullptr),
      CurveArray(nullptr) {}

Arena::~Arena() {
  delete[] NodeArray;
  delete[] EdgeArray;
  delete[] CurveArray;
  delete[] TextureArray;
}
