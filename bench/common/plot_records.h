// The records a simulator hands the callbacks for a plot of three vectors: time (the scale),
// v(1) and v(2). Shared by the benchmarks that time the data callbacks.
#pragma once

#include "binding/corvex_interface.h"

namespace bench {

struct PlotRecords {
  char time[5] = "time", v1[5] = "v(1)", v2[5] = "v(2)", label[6] = "tran1";
  VectorDescription descriptions[3] = {{nullptr, time}, {nullptr, v1}, {nullptr, v2}};
  VectorDescription* descriptionList[3] = {&descriptions[0], &descriptions[1], &descriptions[2]};
  PlotDescription plot{nullptr, nullptr, nullptr, label, 3, descriptionList};
  VectorValue values[3] = {
      {time, 0.0, 0.0, true, false}, {v1, 1.0, 0.0, false, false}, {v2, 2.0, 0.0, false, false}};
  VectorValue* valueList[3] = {&values[0], &values[1], &values[2]};
  StepValues step{0, 0, valueList};
};

}  // namespace bench
