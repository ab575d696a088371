// The shapes contrib/grafana/quorbex-stats.json is checked against: @grafana/schema's
// Dashboard as a whole, and each panel against the options and field config of its plugin,
// which Dashboard itself leaves open (Record<string, unknown>).
import type {
  DataQuery,
  DataSourceRef,
  FieldConfig,
  FieldConfigSource,
  Panel,
} from '@grafana/schema';
import type * as stat from '@grafana/schema/dist/esm/raw/composable/stat/panelcfg/x/StatPanelCfg_types.gen';
import type * as timeseries from '@grafana/schema/dist/esm/raw/composable/timeseries/panelcfg/x/TimeSeriesPanelCfg_types.gen';

// A type as JSON can hold it: where the type names a string enum (LegendDisplayMode), the
// JSON has the enum's value ("list"), which TypeScript does not take for the enum itself.
export type json<T> = T extends string ? `${T}`
  : T extends ReadonlyArray<infer E> ? Array<json<E>>
  : T extends object ? { [K in keyof T]: json<T[K]> }
  : T;

// The query of Grafana's Prometheus data source, as its editor saves it. @grafana/schema
// has no type for it (the data source's package has), so these are the fields the dashboard
// may use; a misspelt one is an excess property.
interface prometheusQuery extends DataQuery {
  datasource: DataSourceRef;
  expr: string;
  legendFormat?: string;
  editorMode?: 'code' | 'builder';
  range?: boolean;
  instant?: boolean;
  format?: 'time_series' | 'table' | 'heatmap';
  interval?: string;
}

// A panel of plugin `Type`, whose options and custom field config are that plugin's.
type panelOf<Type extends string, Options, Custom> =
  Omit<Panel, 'type' | 'datasource' | 'targets' | 'options' | 'fieldConfig'> & {
    type: Type;
    datasource: DataSourceRef;
    targets: prometheusQuery[];
    options: Options;
    fieldConfig: Omit<FieldConfigSource, 'defaults'> & {
      defaults: Omit<FieldConfig, 'custom'> & { custom?: Custom };
    };
  };

// Only the two stock panels the dashboard uses; another type is an error until added here.
type checkedPanel =
  | panelOf<'timeseries', timeseries.Options, timeseries.FieldConfig>
  | panelOf<'stat', stat.Options, never>;

export interface checkedPanels {
  panels: checkedPanel[];
}
