// The points of a plot's graph, for the window tests.
#pragma once

#include <qcustomplot.h>

#include <vector>

// Copies the graph's keys in the order of its data. A graph with no points gives an empty vector.
inline std::vector<double> Keys(const QCPGraph* graph) {
    std::vector<double> keys;
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
        keys.push_back(it->key);
    return keys;
}

// Same walk as Keys, taking each point's value, so the two vectors line up index by index.
inline std::vector<double> Values(const QCPGraph* graph) {
    std::vector<double> values;
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
        values.push_back(it->value);
    return values;
}
