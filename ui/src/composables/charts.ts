// The dashboard's charts. Loaded only by the outcomes screen (a chunk of its own), so the first
// page load never carries ECharts.

import { BarChart, PieChart } from 'echarts/charts'
import { GridComponent, LegendComponent, TooltipComponent } from 'echarts/components'
import * as echarts from 'echarts/core'
import { CanvasRenderer } from 'echarts/renderers'

echarts.use([BarChart, PieChart, GridComponent, LegendComponent, TooltipComponent, CanvasRenderer])

export type Chart = echarts.ECharts

const font = "'Noto Sans CJK SC', 'WenQuanYi Micro Hei', sans-serif"

export function drawBars(element: HTMLElement, labels: string[], values: (number | null)[], color: string): Chart {
  const chart = echarts.getInstanceByDom(element) ?? echarts.init(element)
  chart.setOption({
    animation: false,
    textStyle: { fontFamily: font },
    grid: { left: 40, right: 16, top: 16, bottom: 40 },
    tooltip: { trigger: 'axis' },
    xAxis: { type: 'category', data: labels, axisLabel: { interval: 0, rotate: labels.length > 8 ? 30 : 0 } },
    yAxis: { type: 'value', minInterval: 1 },
    series: [{ type: 'bar', data: values, itemStyle: { color }, barMaxWidth: 36 }],
  })
  return chart
}

export function drawShares(element: HTMLElement, shares: { name: string; value: number }[]): Chart {
  const chart = echarts.getInstanceByDom(element) ?? echarts.init(element)
  chart.setOption({
    animation: false,
    textStyle: { fontFamily: font },
    tooltip: { trigger: 'item', formatter: '{b}：{d}%' },
    legend: { bottom: 0 },
    series: [{ type: 'pie', radius: ['35%', '65%'], center: ['50%', '45%'], data: shares, label: { formatter: '{b}\n{d}%' } }],
  })
  return chart
}
