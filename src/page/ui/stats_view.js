// The statistics on the page: the cards' rate lines, the model line and the
// day's chart.

import { chartBars, chartName } from '../core/chart.js';
import { statsLines } from '../core/format.js';
import { $, setText } from './dom.js';

const SVG_NS = 'http://www.w3.org/2000/svg';

export function createStatsView(stats, monotonic) {
  let chartDrawn = '';

  function drawChart(day) {
    const key = JSON.stringify(day);
    if (key === chartDrawn) return;
    chartDrawn = key;
    const chart = $('s-chart');
    const { width, top, bars } = chartBars(day);
    chart.setAttribute('viewBox', '0 0 ' + width + ' ' + top);
    chart.replaceChildren(...bars.map(([kind, x, y, w, height]) => {
      const rect = document.createElementNS(SVG_NS, 'rect');
      rect.setAttribute('class', kind);
      rect.setAttribute('x', String(x));
      rect.setAttribute('width', String(w));
      rect.setAttribute('y', String(y));
      rect.setAttribute('height', String(height));
      return rect;
    }));
    chart.setAttribute('aria-label', chartName(day));
  }

  const view = {
    drawnAt: -Infinity, // when the statistics were last drawn (monotonic ms)

    draw() {
      view.drawnAt = monotonic();
      const lines = statsLines(stats, stats.now());
      setText('s-earn-rate', lines.earnRate);
      setText('s-task-rate', lines.taskRate);
      setText('s-last', lines.last);
      setText('s-model', lines.model);
      drawChart(stats.day());
    },
  };
  return view;
}
