// The report as one self-contained page, to read, mail or print: the period's headline
// figures, the chart, a heatmap of its hours, its outages, and how it was all measured.
#pragma once

#include <string>
#include <vector>

#include "history.hpp"
#include "outages.hpp"

struct page_setting {
    std::string db_path;
    outage_rule rule;
    instant generated;
};

// An HTML page of [from, to], with inline CSS and SVG, nothing fetched and no script, laid out
// for the screen and for one to three A4 pages in print.
std::string render_page(const std::vector<hour_row>& rows, instant from, instant to, const page_setting& setting);
