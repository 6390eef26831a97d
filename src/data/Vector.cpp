#include "data/Vector.h"

#include "data/internal/SummaryContainerImpl.h"

namespace qmx {
namespace data {

template class internal::SummaryContainer<Vector, XnlVector>;

const common::QMX_String Vector::_className("Vector");

Vector::Vector(bool copyMode) : SummaryContainer(copyMode) {}

Vector::~Vector() = default;

}  // namespace data
}  // namespace qmx
