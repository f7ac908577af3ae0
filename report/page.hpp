// The report as one self-contained page, to read, mail or print: the period's headline
// figures, the chart, a heatmap of its hours, its outages, and how it was all measured.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "buckets.hpp"
#include "history.hpp"
#include "outages.hpp"

struct page_setting {
    std::string db_path;
    outage_rule rule;
    instant generated;
};

// An HTML page of [from, to], with inline CSS and SVG, nothing fetched and no script, laid out
// for the screen and for one to three A4 pages in print.
// merged holds the quantiles of the chart's buckets (chart_period) and of all the rows.
// kept holds the outages that the service kept, of the period or reaching into it.
void write_page(std::ostream& out, const std::vector<hour_row>& rows, const std::vector<kept_outage>& kept, instant from,
                instant to, const page_setting& setting, const merged_quantiles& merged);
