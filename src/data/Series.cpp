#include "data/Series.h"

#include "data/internal/SummaryContainerImpl.h"

namespace qmx {
namespace data {

template class internal::SummaryContainer<Series, XnlSeries>;

const common::QMX_String Series::_className("Series");

Series::Series(bool copyMode) : SummaryContainer(copyMode) {}

Series::~Series() = default;

}  // namespace data
}  // namespace qmx
